/*
 * cimd2.h - the CIMD2 and SMSCI driver.
 */
#ifndef QUZ_CIMD2_H
#define QUZ_CIMD2_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
/* Fills a CIMD2 and SMSCI connector's driver slots. */
void cimd2_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t cimd2_driver;

#ifdef __cplusplus
}
#endif

#endif
