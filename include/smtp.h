/*
 * smtp.h - the SMTP server and client connectors.
 */
#ifndef QUZ_SMTP_H
#define QUZ_SMTP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
/* Fills an SMTP connector's driver slots. */
void smtp_func_setup(connector_t *connector);

#ifdef __cplusplus
}
#endif

#endif
