/*
 * connector_init.cpp - the engine's start: the calls that run upward
 * between its jobs (registry/engine_calls.h) and the message layer's
 * tables are installed before the registry makes its locks.
 */
#include "registry/registry.h"
#include "queues.h"
#include "config.h"

#include "connector_config.h"
#include "send/send.h"
#include "session/session.h"

// Gathers the engine's functions in a local table, publishes the finished table in the global
// engine_calls with one assignment, then installs the message layer's calls and sets up the
// registry last. Code that calls upward through engine_calls depends on this having run, so a new
// upward call needs its member filled here before the assignment.
void connector_init(void)
{
  // The empty braces zero every member, so an entry left out below is a null pointer and not a
  // stray address.
  engine_calls_t calls{};
  calls.connectorchild_create = connectorchild_create;
  calls.connectorchild_destroy = connectorchild_destroy;
  calls.connector_wakeup = connector_wakeup;
  calls.cc_wakeup = cc_wakeup;
  calls.cc_clearflags = cc_clearflags;
  calls.cc_setstate = cc_setstate;
  calls.cc_clear_error = cc_clear_error;
  calls.connector_get_username = connector_get_username;
  calls.cc_getproxyflags = cc_getproxyflags;
  calls.cc_get_other_ips = cc_get_other_ips;
  calls.proxy_nextroutingtarget = proxy_nextroutingtarget;
  calls.connector_gentleclose = connector_gentleclose;
  calls.connector_disconnect = connector_disconnect;
  calls.proxy_disconnect_me = proxy_disconnect_me;
  calls.csm_handle_event = csm_handle_event;
  calls.connector_checkrefresh = connector_checkrefresh;
  calls.connector_overflow_stop = connector_overflow_stop;
  calls.connector_terminateqe = connector_terminateqe;
  calls.connector_terminateqe2 = connector_terminateqe2;
  calls.connector_retry_or_terminate = connector_retry_or_terminate;
  calls.cc_windowsize_init = cc_windowsize_init;
  calls.cc_answers_over = cc_answers_over;
  calls.cc_remove_qe_from_pending = cc_remove_qe_from_pending;
  calls.connector_addqe_and_log = connector_addqe_and_log;
  calls.connectors_totalqueuesize = connectors_totalqueuesize;
  calls.connector_queuesize = connector_queuesize;
  calls.routedlr = &routedlr;
  calls.connector_values = connector_values;
  calls.connector_clear = connector_clear;
  // Copies the whole struct, so later changes to the local table would not reach engine_calls.
  engine_calls = calls;
  connector_install_message_calls();
  connector_registry_init();
}
