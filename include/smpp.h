/*
 * smpp.h - the SMPP driver.
 *
 * Only what the daemon calls so far is declared here; the driver itself
 * is still to come.
 */
#ifndef QUZ_SMPP_H
#define QUZ_SMPP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the compiled receipt pattern at shutdown. */
void smpp_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
