/*
 * qeinfo.h - the local message-status record kept per message id when no
 * SQL route log is used.
 */
#ifndef QUZ_QEINFO_H
#define QUZ_QEINFO_H

#include "std.h"
#include "vbuftype.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;

typedef struct qeinfo_t {
  yrp_status_t status;
  time_t startsecs;
  vbuf_t username;
} qeinfo_t;

void qeinfo_init(qeinfo_t *info);
qeinfo_t *qeinfo_create(void);
void qeinfo_destroy(qeinfo_t *info);
void qeinfo_free(qeinfo_t *info);
/* Sets the status; with an entry also the start time (once) and the user
 * name (XUSERNAME, else USERNAME, when one is present). */
void qeinfo_update(qeinfo_t *info, int status, const QE *qe);
/* Key order of the store: shorter keys first, equal lengths bytewise (for
 * decimal ids this is numeric order). */
int qeinfo_compare(const char *a, int alen, const char *b, int blen);

#ifdef __cplusplus
}
#endif

#endif
