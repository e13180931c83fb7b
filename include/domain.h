/*
 * domain.h - the mail-domain table and mail-exchanger look-ups.
 *
 * Only what other modules already call is declared so far.
 */
#ifndef QUZ_DOMAIN_H
#define QUZ_DOMAIN_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Closes the calling thread's resolver state; the thread layer calls it as
 * each worker ends. */
void dns_cleanup_thread(void);

#ifdef __cplusplus
}
#endif

#endif
