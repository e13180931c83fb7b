/*
 * ports.h - loopback ports for tests that start servers: tests run in
 * parallel, so none uses a fixed port.
 */
#ifndef QUZ_TEST_PORTS_H
#define QUZ_TEST_PORTS_H

namespace quztest {

/* A TCP port on 127.0.0.1 that was free a moment ago. */
int free_port();

} // namespace quztest

#endif
