/*
 * pending.cpp - temporary bodies of connector-engine functions whose
 * modules are still to come (groups, send path, retry schemes, event log,
 * notifiers, sessions, state store, state machine, reload and shutdown).
 * Each does the least that keeps its callers working (a function that
 * takes an entry over frees it) and goes away when the real module lands.
 */
#include "connector_admin.h"
#include "csm.h"
#include "queuetype.h"
#include "threadtype.h"
#include "session/connector_engine.h"
#include "udh.h"
#include "std.h"

/* ---- routing, retries and notifiers ---- */


