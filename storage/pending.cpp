/*
 * pending.cpp - temporary bodies of storage functions whose modules are
 * still to come. Each does the least that keeps its callers working and
 * goes away when the real module lands.
 */
#include "dbprofile.h"
#include "service.h"
#include "storedb.h"
#include "backends.h"
#include "qe_db.h"

/* ---- keyword-store back ends ---- */

/* ---- message-status store back ends ---- */

/* ---- message store over an HTTP service ---- */

/* ---- services ---- */

/* ---- HTTP/JSON services ---- */
