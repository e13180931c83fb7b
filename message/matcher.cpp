/*
 * matcher.cpp - line matchers over PCRE2.
 *
 * Every match is anchored at the start of the subject; a format is only
 * anchored at its end by its own "$" alternative, so text after the matched
 * part is ignored. The groups of the last match are kept as buffers by
 * group number.
 */
#include "matcher.h"
#include "xlog.h"

namespace {

/* The built-in formats, as C string literals (a doubled backslash is one
 * backslash in the pattern). The class of format 0 holds a real tab. */
const char *const kFormats[] = {
    "([^\t]+)(\\s+(OK|LOG|REJECT)(\\s+([^\\s]+))?)?|\\s*$",
    "(\\[([^]]+)\\]|([^:]+))(:([0-9a-z-+]+))?",
    "([^\\s]+)\\s+([^\\s]+)\\s*|^>\\s*|\\s*$",
    "([%><])?\\s*([^\\s]+)|\\s*$",
    "((!)([^\\s]+)\\s*(.*))|(([%><@?])?\\s*([^\\s!]+)\\s+([^\\s]+)\\s*(.*))|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)\\s*(.*)|\\s*$",
    "([^\\s]+)\\s+([^\\s]+)|\\s*$",
    "([^\\s]+)\\s+(.+)|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*(.*\\S)\\s*|\\s*$",
    "\\s*([^\\s]+)\\s*=\\s*([^;\\s]+)\\s*(;\\s*(.+)?)?",
    "\\s*([^,\\s]+)[,\\s]*",
    "([^;\\s]+)\\s*(;\\s*(.+)?)?",
};
constexpr int kFormatCount = sizeof kFormats / sizeof kFormats[0];

/* Room for the groups of one match. */
constexpr uint32_t kMaxGroups = 30;

void free_group(void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); }

} // namespace

extern "C" {

int matcher_init_regexp(regexp_matcher_t *m, const char *pattern)
{
  if (m == nullptr)
    return -1;
  m->regexp = nullptr;
  pbuf_init(&m->results, 10, 0, free_group);
  if (pattern == nullptr)
    return -1;
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  m->regexp = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                            &errcode, &erroffset, nullptr);
  if (m->regexp == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(errcode, text, sizeof text);
    xlog((int)XF_GENERAL + XL_ERROR, "%s: regexp at %p errorpos %ld: `%s'\n", __func__,
         static_cast<const void *>(pattern), (long)erroffset, reinterpret_cast<char *>(text));
    return -1;
  }
  return 0;
}

int matcher_init(regexp_matcher_t *m, int which)
{
  if (which < 0 || which >= kFormatCount) {
    if (m != nullptr) {
      m->regexp = nullptr;
      pbuf_init(&m->results, 10, 0, free_group);
    }
    return -1;
  }
  return matcher_init_regexp(m, kFormats[which]);
}

void matcher_destroy(regexp_matcher_t *m)
{
  if (m == nullptr)
    return;
  pcre2_code_free(m->regexp);
  m->regexp = nullptr;
  pbuf_destroy(&m->results);
}

int matcher_match(regexp_matcher_t *m, const char *subject)
{
  if (m == nullptr)
    return PCRE2_ERROR_NULL;
  pbuf_clear(&m->results);
  if (m->regexp == nullptr || subject == nullptr)
    return PCRE2_ERROR_NULL;
  pcre2_match_data *md = pcre2_match_data_create(kMaxGroups, nullptr);
  if (md == nullptr)
    return PCRE2_ERROR_NOMEMORY;
  int rc = pcre2_match(m->regexp, reinterpret_cast<PCRE2_SPTR>(subject), PCRE2_ZERO_TERMINATED, 0,
                       PCRE2_ANCHORED, md, nullptr);
  /* The subject is not echoed: rule and configuration lines carry
   * passwords, and this trace runs for every line read. */
  xlog((int)XF_GENERAL + XL_DEBUG2, "%s: pcre2_match returned %d for a line of %zu bytes\n", __func__, rc,
       strlen(subject));
  /* 0 means the groups did not all fit: keep those that did. */
  int groups = rc == 0 ? (int)kMaxGroups : rc;
  if (rc >= 0) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    for (int g = 0; g < groups; g++) {
      PCRE2_SIZE start = ov[2 * g], end = ov[2 * g + 1];
      if (start == PCRE2_UNSET || end <= start)
        continue;
      pbuf_putat(&m->results, g, vbuf_createbuf2(subject + start, (int)(end - start)));
    }
  }
  pcre2_match_data_free(md);
  return rc == 0 ? (int)kMaxGroups : rc;
}

const char *matcher_result(const regexp_matcher_t *m, int n)
{
  if (m == nullptr)
    return "";
  const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(&m->results, n));
  return v != nullptr ? vbuf_notnull(v) : "";
}

const char *matcher_result_host(const regexp_matcher_t *m)
{
  const char *bracketed = matcher_result(m, 2);
  return *bracketed != '\0' ? bracketed : matcher_result(m, 3);
}

const char *matcher_result_port(const regexp_matcher_t *m)
{
  const char *port = matcher_result(m, 5);
  return *port != '\0' ? port : nullptr;
}

} // extern "C"
