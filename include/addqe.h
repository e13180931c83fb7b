/*
 * addqe.h - the flags and results of connector_addqe_and_log, the step
 * that puts a routed entry into its connector's queue (queues.h): read by
 * the drivers that submit, and by the engine's intake, which reaches that
 * step through the engine's table of upward calls.
 */
#ifndef QUZ_ADDQE_H
#define QUZ_ADDQE_H

/* Flags of connector_addqe_and_log. */
#define ADDQE_ORPHANED 0x02    /* set internally: no target, the entry is orphaned */
#define ADDQE_NOLOG 0x100      /* no event log, route log or copy */
#define ADDQE_NOROUTELOG 0x400 /* no route log */

/* Results of connector_addqe_and_log. Every non-zero result has freed the
 * entry. */
enum {
  ADDQE_OK = 0,          /* queued on the target, or orphaned */
  ADDQE_FAILED = 1,      /* saving or queuing failed */
  ADDQE_NOID = 7,        /* no id could be given */
  ADDQE_NOPROXY = 11,    /* the chosen proxy instance is free, disconnecting or logged out */
  ADDQE_NOROUTE = 20     /* no route and the orphan queue is switched off */
};

#endif
