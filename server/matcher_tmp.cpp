/* Temporary line matcher until the shared one lands. */
#include "matcher.h"
#include "vbuftype.h"
#include <cstring>
// Compiles a PCRE2 pattern once, then matches lines against it; each match replaces the groups
// kept in results, which matcher_result reads by number.
static void vfree(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }
int matcher_init_regexp(regexp_matcher_t *m, const char *pattern)
{
  if (m == nullptr || pattern == nullptr)
    return -1;
  int err;
  PCRE2_SIZE off;
  m->regexp = pcre2_compile((PCRE2_SPTR)pattern, PCRE2_ZERO_TERMINATED, 0, &err, &off, nullptr);
  // Created even when the pattern fails to compile, so matcher_destroy is due after a -1 from here
  // too.
  m->results = pbuf_create(10, 0, vfree);
  return m->regexp ? 0 : -1;
}
void matcher_destroy(regexp_matcher_t *m)
{
  if (m == nullptr)
    return;
  pcre2_code_free(m->regexp);
  m->regexp = nullptr;
  pbuf_free(m->results);
  m->results = nullptr;
}
int matcher_match(regexp_matcher_t *m, const char *subject)
{
  pbuf_clear(m->results);
  pcre2_match_data *md = pcre2_match_data_create(30, nullptr);
  // Anchored at the start only: text left over after the match is accepted.
  int rc = pcre2_match(m->regexp, (PCRE2_SPTR)subject, strlen(subject), 0, PCRE2_ANCHORED, md, nullptr);
  PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
  // rc is the highest group set plus one: (a)(b)? on "a" gives 2, storing groups 0 and 1.
  for (int i = 0; i < rc; i++)
    if (ov[2 * i] != PCRE2_UNSET && ov[2 * i + 1] > ov[2 * i])
      pbuf_putat(m->results, i, vbuf_createbuf2(subject + ov[2 * i], (int)(ov[2 * i + 1] - ov[2 * i])));
  pcre2_match_data_free(md);
  return rc;
}
const char *matcher_result(regexp_matcher_t *m, int n)
{
  auto *v = static_cast<vbuf_t *>(pbuf_getat(m->results, n));
  // An unset group and an empty one both read as "".
  return v ? vbuf_tostring(v) : "";
}
