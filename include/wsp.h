/*
 * wsp.h - WSP and WBXML coding of WAP push content.
 *
 * Only what the daemon calls so far is declared here; the codec itself is
 * still to come.
 */
#ifndef QUZ_WSP_H
#define QUZ_WSP_H

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the WBXML code-page tables once at start-up. */
void wsp_init(void);
void wsp_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
