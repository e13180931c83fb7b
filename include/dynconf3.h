/*
 * dynconf3.h - the configuration model.
 *
 * Only what the foundation reads so far is declared here; the model
 * itself (sections, the keyword table, the getters) is still to come.
 */
#ifndef QUZ_DYNCONF3_H
#define QUZ_DYNCONF3_H

#include "std.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dynconf3_t dynconf3_t;

typedef enum {
  CONF_NO_NAME = 0,
  CONF_SPOOLDIR
} conf_name_t;

/* Empties *vp (creating an empty buffer when *vp is NULL) and, when a
 * configuration is given, appends the text of the key's first value. */
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp);

#ifdef __cplusplus
}
#endif

#endif
