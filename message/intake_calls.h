/*
 * intake_calls.h - what the job intake calls outside the message layer:
 * the connector engine (entry creation, address checks, permissions,
 * plugins, the engine's intake), the credit check, the receive throttle,
 * the report matcher and the MMS codec.
 *
 * The calls go through one table so that the message layer never calls
 * up: the engine installs the table that names the real functions when it
 * starts (connector_init), and the intake's tests can stand in for it to
 * watch what the intake hands over. Until a table is installed nothing is
 * there: no entry can be made, so a submitted job ends at once.
 */
#ifndef QUZ_INTAKE_CALLS_H
#define QUZ_INTAKE_CALLS_H

#include "connector.h"
#include "dlrtype.h"
#include "mms.h"
#include "queuetype.h"

typedef struct intake_calls_t {
  int (*checkcredit)(connectorchild_t *cc, int npdus, const char *creditcolumn);
  QE *(*createqe)(connectorchild_t *cc);
  int (*parse_charcode)(connector_t *connector, const char *key, const char *text);
  int (*havepermission)(connectorchild_t *cc, int mask);
  int (*setaddresses)(connectorchild_t *cc, QE *qe, const char *source, const char *dest,
                      int *forced);
  int (*plugin)(connectorchild_t *cc, int call, QE *qe, pluginresponse_t **response);
  void (*throttle)(connectorchild_t *cc);
  int (*handle_received)(connectorchild_t *cc, QE *qe, qeid_t *id);
  dlrinfo_t *(*dlrinfo_create)(void);
  int (*extract_and_send)(connectorchild_t *cc, const char *sourceaddr, const char *destaddr,
                          dlrinfo_t *info, qeid_t *id);
  mms_t *(*mms_decode)(QE *qe, const void *data, int len, int *status, vbuf_t *statustext);
  int (*mms_submit)(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender);
  yrp_addrtype_t (*mms_getaddrtype)(const char *address, int *length);
  void (*mms_add_name)(pbuf_t *list, const char *text, int len);
  void (*mms_destroy)(void *mms);
  /* The pause before an unmatched injected report is tried again. */
  void (*pause_ms)(int ms);
} intake_calls_t;

/* Installs the engine's table (NULL: none). Set at start-up, before the
 * intake runs; the table must outlive its use. */
void intake_install_calls(const intake_calls_t *calls);
/* Stands in for the installed table (NULL: back to it). */
void intake_set_calls(const intake_calls_t *calls);

#endif
