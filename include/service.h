/*
 * service.h - named HTTP/JSON services.
 *
 * Only what other modules already call is declared so far.
 */
#ifndef QUZ_SERVICE_H
#define QUZ_SERVICE_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct service_t service_t;

/* The service of that name, or NULL. */
service_t *service_find(const char *name);

#ifdef __cplusplus
}
#endif

#endif
