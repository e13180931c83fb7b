/*
 * dlr_calls.h - what the delivery-report machinery calls outside the
 * message layer: the connector engine (report entries, routing, plugin
 * hooks, delete requests, queued entries), the users' report settings, the
 * failing-destination statistics, the HLR answer and the clock of the held
 * reports.
 *
 * The calls go through one table so that the message layer never calls
 * up: the engine installs the table that names its functions when it
 * starts (connector_init), and tests can stand in for it to watch what
 * the reports turn into. Until a table is installed nothing is there: no
 * entry is made, found, routed or permitted, an entry handed over is
 * freed, and only the layer's own entries (the failing-destination
 * statistics, the clock) work.
 */
#ifndef QUZ_DLR_CALLS_H
#define QUZ_DLR_CALLS_H

#include "connector.h"
#include "dlrtype.h"
#include "queuetype.h"

typedef struct dlr_calls_t {
  QE *(*createqe)(connectorchild_t *cc);
  int (*handle_received)(connectorchild_t *cc, QE *qe, qeid_t *id);
  int (*routeto)(connectorchild_t *cc, QE *qe, int flags, connector_t *target, qeid_t *id);
  void (*plugin_dlr)(connectorchild_t *cc, int call, dlrinfo_t *info);
  void (*plugin_result)(connectorchild_t *cc, int call, QE *qe, int status, const char *text);
  QE *(*build_forward_delete_qe)(connectorchild_t *cc, dlr_messageinfo_t *info, int ton, int npi);
  void (*delete_qe)(connectorchild_t *cc, const char *id);
  void (*terminateqe)(connectorchild_t *cc, QE *qe, int event, int eventflags, int status,
                      int errcode);
  QE *(*extractid_anywhere)(const char *id, const char *username, int isadmin, int *status,
                            connector_t **targetp, const char *connector_name);
  int (*setformattedaddresses)(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest);
  int (*havepermission)(connectorchild_t *cc, int bits);
  int (*user_dlr_settings)(connectorchild_t *cc, vbuf_t *routedlr, struct timeval *delay);
  void (*failure_update)(const char *destaddr, int is_ok);
  void (*hlrlookup_reply)(connectorchild_t *cc, QE *qe);
  connector_t *(*getbyname)(const char *name);
  /* Monotonic milliseconds: the clock of the held reports. */
  int64_t (*now_ms)(void);
} dlr_calls_t;

/* Monotonic milliseconds: the clock of the held reports that every table
 * names unless a test drives the clock. */
int64_t dlr_clock_ms(void);

/* Installs the engine's table (NULL: none). Set at start-up, before
 * reports flow; the table must outlive its use. */
void dlr_install_calls(const dlr_calls_t *calls);
/* Stands in for the installed table (NULL: back to it). */
void dlr_set_calls(const dlr_calls_t *calls);
const dlr_calls_t &dlr_calls();

#endif
