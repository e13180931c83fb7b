/*
 * connector.h - the connector engine: connectors, their instances and the
 * per-thread views of the instances handed to the protocol drivers.
 *
 * The engine's types come in four parts:
 *   connector_record.h    the records (connector_t, connectorchild_t,
 *                         connectorthread_t), their enumerations and flags
 *   connector_driver.h    the constant table through which the engine
 *                         reaches a protocol driver
 *   connector_services.h  the types and log macros of what drivers and
 *                         per-instance modules use
 *   connector_admin.h     the types of the registry, configuration,
 *                         threads and life cycle
 * Its calls are declared by job, each beside the job's code, lowest first:
 *   connector/registry/registry.h  records, flags, options, logs, formats
 *   connector/intake/intake.h      intake, routing, hooks, notifiers, groups
 *   queues.h                       the queues, upkeep, orphans, reassembly
 *   connector/send/send.h          send path, window, answers, retries, cut
 *   connector/session/session.h    instances, links, listeners, threads
 *   connector/config/config.h      the configuration pass, connector_init
 * The rest of the system includes this header, all of them; a module of
 * the engine includes its own job's header and those of the jobs below.
 *
 * Lock order. The engine's mutexes are taken in this order, outer first;
 * a thread holding one takes only those after it, never one before:
 *   1. connector `lock`: the accept turn of an incoming connector, held
 *      across poll and accept, released before the session is served.
 *   2. the locks of the records that lead to a connector or instance:
 *      a connector group's, a notifier's, a proxy record's (`proxyinfo_t`
 *      `lock`), the total-queue-size and routing-hop locks.
 *   3. connector `childlock`: the instance slots and the death row.
 *   4. instance `refreshlock`: a paused instance waits on it in a reload.
 *   5. instance `readerlock`.
 *   6. instance `oplock`: the hand-over of an entry's PDUs to the driver
 *      and the counting of a response against them (connector_send.cpp).
 *      Not re-entrant: what runs under it calls `_locked` variants, and
 *      no driver slot that may end an entry (clear_trn) runs under it.
 *   7. the queue entry's lock (qe_lock).
 *   8. instance `pending_messages_lock` or `pending_replies_lock` (never
 *      both), held while the writer writes from that list; then
 *      `opssent_lock`: the operations waiting and written.
 *   9. instance `userlock`, then the user record's lock, the connector's
 *      `sessions_lock` and a throttle's lock.
 *  10. the instance's condition lock (held across a dequeue), then the
 *      connector's `queuelock` (the key tree), then a queue list's own
 *      lock, then a mail-domain record's lock (queues.cpp).
 *  11. connector `mergelock` and `merge_in_lock`: the reassembly tables,
 *      held while sets are looked at, never while entries are routed.
 *  12. instance `threadlock`: states and flags; only leaf locks under it.
 * Leaf locks, held for a few field accesses with no other lock taken
 * under them: connector `flaglock`, `registerlock` (a spin lock),
 * `loglock`, `queuesizelock`, `expire_at_lock`, `retry_offset_lock`,
 * `reroutelock`; instance `trnlock`, `queuelock`, `writelock`.
 * Locks are taken with mutex_guard (scoped.h) where the scope allows;
 * a function that expects a lock held by its caller ends in `_locked`.
 */
#ifndef QUZ_CONNECTOR_H
#define QUZ_CONNECTOR_H

#include "connector_record.h"
#include "connector_driver.h"
#include "connector_services.h"
#include "connector_admin.h"
#include "queues.h"
#include "../connector/registry/registry.h"
#include "../connector/intake/intake.h"
#include "../connector/send/send.h"
#include "../connector/session/session.h"
#include "../connector/config/config.h"

#endif
