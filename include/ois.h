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

#ifdef __cplusplus
}
#endif

#endif
