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
  CONF_SPOOLDIR,
  CONF_DEBUG,
  CONF_LOGLEVEL,
  CONF_GENERAL_CONNECTOR_LOGLEVEL,
  CONF_DLR_LOGLEVEL,
  CONF_SAT_LOGLEVEL,
  CONF_NOLOGSERVER,
  CONF_LOGYEAR
} conf_name_t;

/* The integer value of a key, or defval when it is not set. Given no
 * configuration, the configuration in use is read. */
long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long defval);

/* Empties *vp (creating an empty buffer when *vp is NULL) and, when a
 * configuration is given, appends the text of the key's first value. */
void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp);

#ifdef __cplusplus
}
#endif

#endif
