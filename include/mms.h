/*
 * mms.h - multimedia messages.
 *
 * Only what the queue entry already calls is declared here; the MMS
 * record and its codecs are still to come.
 */
#ifndef QUZ_MMS_H
#define QUZ_MMS_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Releases an mms_t with everything it holds; NULL allowed. */
void mms_destroy(void *mms);

#ifdef __cplusplus
}
#endif

#endif
