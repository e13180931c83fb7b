/*
 * queued.h - what waits in a connector's queues, for tests that check
 * where the engine put an entry.
 */
#ifndef QUZ_TEST_QUEUED_H
#define QUZ_TEST_QUEUED_H

#include <string>
#include <vector>

#include "connector.h"
#include "queuetype.h"

namespace quztest {

/* The entries queued on C, queue by queue in list order, read under the
 * connector's queue lock. The entries stay the queues'. */
std::vector<QE *> queued(connector_t *c);

/* Their ids, taken under the same lock: once it is released, a sending
 * thread may take and free an entry. */
std::vector<std::string> queued_ids(connector_t *c);

/* Frees every entry queued on C: a test that registers a connector, which
 * stays registered for the rest of the program, empties it when it ends,
 * so that a later test's look-ups by id or queue sizes do not find its
 * entries. */
void drop_queued(connector_t *c);

} // namespace quztest

#endif
