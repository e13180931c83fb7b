/*
 * yoz.h - clients of external plugin processes.
 *
 * Only what the foundation calls so far is declared here; the client
 * itself is still to come.
 */
#ifndef QUZ_YOZ_H
#define QUZ_YOZ_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct yoz_client_t yoz_client_t;

/* The client's own log threshold (its log file takes lines up to it). */
int yoz_client_loglevel(const yoz_client_t *client);
/* The client's name, which names its log file "yoz.<name>". */
const vbuf_t *yoz_client_name(const yoz_client_t *client);

#ifdef __cplusplus
}
#endif

#endif
