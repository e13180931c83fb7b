/*
 * ports.h - loopback ports for tests that start servers: tests run in
 * parallel, so none uses a fixed port.
 */
#ifndef QUZ_TEST_PORTS_H
#define QUZ_TEST_PORTS_H

namespace quztest {

/* A TCP port on 127.0.0.1 that was free a moment ago. */
int free_port();

/* Whether something listens on port of 127.0.0.1 now: a connection to it
 * is taken. */
bool port_listens(int port);

} // namespace quztest

#endif
