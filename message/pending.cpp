/*
 * pending.cpp - temporary bodies of message-flow functions whose modules
 * are still to come: the operations on the in-memory indexes keep nothing,
 * a function that takes an entry or a record over frees it. All go away
 * when the real modules land.
 */
#include <climits>

#include "connector_record.h"
#include "connector.h"
#include "dlrtype.h"
#include "kwsession.h"
#include "kwstore.h"
#include "routing.h"
#include "sat.h"
#include "storedb.h"
#include "qstats.h"
#include "queues.h"
#include "queuetype.h"
#include "throttle.h"

/* ---- keyword sessions ---- */

/* ---- address-pool sessions ---- */

/* ---- delivery reports ---- */

/* ---- queues ---- */

/* ---- keyword sessions, routing files, address pools ---- */

/* ---- delivery reports, correlation store, failing destinations ---- */

/* ---- orphan queue, queue maintenance, reassembly ---- */

/* ---- calls of the connector configuration ---- */


/* ---- address pools and failing destinations (used by address rewriting) ---- */

/* ---- failing destinations ---- */


/* ---- calls of the delivery-report machinery ---- */

