/*
 * ois.h - the OIS driver.
 */
#ifndef QUZ_OIS_H
#define QUZ_OIS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
/* Fills a OIS connector's driver slots. */
void ois_func_setup(connector_t *connector);
/* Its constant driver table (connector_driver.h), installed by the set-up. */
extern const struct connector_driver_t ois_driver;

#ifdef __cplusplus
}
#endif

#endif
