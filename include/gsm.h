/*
 * gsm.h - the GSM modem driver.
 */
#ifndef QUZ_GSM_H
#define QUZ_GSM_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
/* Fills a GSM modem connector's driver slots. */
void gsm_func_setup(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
