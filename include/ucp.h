/*
 * ucp.h - the UCP/EMI driver.
 *
 * Only what the daemon calls so far is declared here; the driver itself
 * is still to come.
 */
#ifndef QUZ_UCP_H
#define QUZ_UCP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Frees the error-code maps and report texts and closes the time-stamp
 * store at shutdown. */
void ucp_cleanup(void);

#ifdef __cplusplus
}
#endif

#endif
