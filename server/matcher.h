/* Temporary line matcher until the shared one lands; same API. */
#ifndef QUZ_SERVER_MATCHER_TMP_H
#define QUZ_SERVER_MATCHER_TMP_H
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include "pbuf.h"
typedef struct regexp_matcher_t {
  pcre2_code *regexp;
  pbuf_t *results;
} regexp_matcher_t;
int matcher_init_regexp(regexp_matcher_t *m, const char *pattern);
void matcher_destroy(regexp_matcher_t *m);
int matcher_match(regexp_matcher_t *m, const char *subject);
const char *matcher_result(regexp_matcher_t *m, int n);
#endif
