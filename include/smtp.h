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
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t smtp_driver;

#ifdef __cplusplus
}
#endif

#endif
