/*
 * quzd2.cpp - the daemon's own state as quzclient and quzstat see it: no
 * limits or names configured, no refresh to run and no replication to
 * report. The start-time settings and the values an apply stores (none
 * here: the tools apply nothing) come with the configuration layer's own
 * module, which holds nothing of the daemon.
 */
#include "orvane.h"
#include "quzd.h"
#include "refresh.h"

extern "C" {

int quzd_refresh(int closeall, connectorchild_t *initiator)
{
  (void)closeall;
  (void)initiator;
  return 1;
}

int yrp_genorvaneinfo(connectorthread_t *ct, yrp_oh_t *reply)
{
  (void)ct;
  (void)reply;
  return 0;
}

} // extern "C"
