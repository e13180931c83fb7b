/*
 * matcher.h - line matchers: anchored PCRE2 patterns with captured groups,
 * and the twelve built-in line formats that the rule and list files (and a
 * few header parsers) are read with.
 *
 * A matcher holds the groups of its last match and serves one thread at a
 * time; each loading pass or caller owns its own.
 */
#ifndef QUZ_MATCHER_H
#define QUZ_MATCHER_H

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include "pbuf.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The built-in line formats, by their matcher_init number. */
enum {
  REGEXP_MATCHER_ACLENTRY = 0,
  REGEXP_MATCHER_HOST_PORT = 1,
  REGEXP_MATCHER_MAPPING_ENTRY = 2,
  REGEXP_MATCHER_ROUTE_PREFIX = 3,
  REGEXP_MATCHER_ROUTE_LIST = 4,
  REGEXP_MATCHER_USERLIST = 5,
  REGEXP_MATCHER_WORD_WORD = 6,
  REGEXP_MATCHER_WORD_REST = 7,
  REGEXP_MATCHER_KEY_EQ_VALUE = 8,
  REGEXP_MATCHER_KEY_EQ_VALUE_SEMI_REST = 9,
  REGEXP_MATCHER_LIST_HEAD = 10,
  REGEXP_MATCHER_VALUE_SEMI_REST = 11
};

typedef struct regexp_matcher_t {
  pcre2_code *regexp; /* NULL when compiling failed */
  pbuf_t results;     /* vbuf_t * per group of the last match; absent
                         (NULL) for a group that did not match or matched
                         an empty text */
} regexp_matcher_t;

/* 0, or -1 for a NULL argument or a pattern that does not compile (logged
 * at ERROR). The matcher must be destroyed in either case. */
int matcher_init_regexp(regexp_matcher_t *m, const char *pattern);
/* A built-in line format (0 to 11); -1 for any other number. */
int matcher_init(regexp_matcher_t *m, int which);
void matcher_destroy(regexp_matcher_t *m);
/* Matches at the start of subject: negative for no match (or an error),
 * else the number of the highest matched group plus one. */
int matcher_match(regexp_matcher_t *m, const char *subject);
/* Group n of the last match, "" when it is absent; never NULL. */
const char *matcher_result(const regexp_matcher_t *m, int n);
/* Host and port of a REGEXP_MATCHER_HOST_PORT match; the port is NULL when
 * none was given. */
const char *matcher_result_host(const regexp_matcher_t *m);
const char *matcher_result_port(const regexp_matcher_t *m);

#ifdef __cplusplus
}
#endif

#endif
