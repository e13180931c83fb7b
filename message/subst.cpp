/*
 * subst.cpp - substitution lists: sed-like commands applied one after the
 * other to a text.
 *
 * A command is the letter s, a delimiter (slash, comma or colon), the
 * pattern, the same delimiter, the replacement, and optionally the
 * delimiter again followed by flags ("g" global, "i" caseless). The
 * delimiter cannot occur inside pattern or replacement. A list is built at
 * configuration time and only read afterwards, so any number of threads
 * may run it at once (each run has its own match data).
 */
#include "textrules.h"
#include "scoped.h"
#include "xlog.h"

#include <cstring>

namespace {

/* Pattern, replacement and flags of a command; (?| numbers the groups of
 * every alternative from 1. */
constexpr const char *kCommandPattern =
    "(?|(?:s/([^/]*)/([^/]*)/(.*))|(?:s,([^,]*),([^,]*),(.*))|(?:s:([^:]*):([^:]*):(.*))|"
    "(?:s/([^/]*)/([^/]*))|(?:s,([^,]*),([^,]*))|(?:s:([^:]*):([^:]*)))";

void subst_free(void *p)
{
  auto *s = static_cast<subst_t *>(p);
  if (s == nullptr)
    return;
  pcre2_code_free(s->code);
  kjo_free(s->cmd);
  kjo_free(s->replacement);
  kjo_free(s);
}

/* Copies group n of a match (empty when it did not take part). */
char *group_copy(const char *subject, const PCRE2_SIZE *ov, int rc, int n)
{
  if (n >= rc || ov[2 * n] == PCRE2_UNSET || ov[2 * n + 1] < ov[2 * n])
    return xstrdup("");
  size_t len = ov[2 * n + 1] - ov[2 * n];
  char *s = static_cast<char *>(kjo_malloc(len + 1));
  memcpy(s, subject + ov[2 * n], len);
  s[len] = '\0';
  return s;
}

subst_t *subst_create(const char *cmd, int len)
{
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  pcre2_code *parser = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCommandPattern),
                                     PCRE2_ZERO_TERMINATED, 0, &errcode, &erroffset, nullptr);
  if (parser == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(errcode, text, sizeof text);
    xlog(XF_GENERAL + XL_WARNING, "%s: pcre2_compile returned error %d at pos %ld: %s\n", __func__,
         errcode, (long)erroffset, reinterpret_cast<char *>(text));
    return nullptr;
  }
  pcre2_match_data *md = pcre2_match_data_create_from_pattern(parser, nullptr);
  int rc = pcre2_match(parser, reinterpret_cast<PCRE2_SPTR>(cmd), (PCRE2_SIZE)len, 0,
                       PCRE2_ANCHORED, md, nullptr);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: pcre2_match returned %d for `%.*s'\n", __func__, rc, len, cmd);
  subst_t *s = nullptr;
  if (rc > 0) {
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
    char *pattern = group_copy(cmd, ov, rc, 1);
    char *flags = group_copy(cmd, ov, rc, 3);
    uint32_t compile_options = 0;
    s = static_cast<subst_t *>(kjo_calloc(1, sizeof(subst_t)));
    for (const char *f = flags; *f != '\0'; f++) {
      if (*f == 'g')
        s->options |= PCRE2_SUBSTITUTE_GLOBAL;
      else if (*f == 'i')
        compile_options |= PCRE2_CASELESS;
    }
    s->cmd = static_cast<char *>(kjo_malloc((size_t)len + 1));
    memcpy(s->cmd, cmd, (size_t)len);
    s->cmd[len] = '\0';
    s->replacement = group_copy(cmd, ov, rc, 2);
    s->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                            compile_options, &errcode, &erroffset, nullptr);
    if (s->code == nullptr) {
      // Kept so that the list keeps its order, but it changes nothing; an
      // operator who mistyped a pattern needs to learn about it.
      PCRE2_UCHAR text[256];
      pcre2_get_error_message(errcode, text, sizeof text);
      xlog(XF_GENERAL + XL_WARNING, "%s: pattern of `%s' does not compile at pos %ld: %s\n",
           __func__, s->cmd, (long)erroffset, reinterpret_cast<char *>(text));
    }
    kjo_free(pattern);
    kjo_free(flags);
  }
  pcre2_match_data_free(md);
  pcre2_code_free(parser);
  return s;
}

/* One substitution of the whole subject into out. A subject without a
 * match is copied unchanged; so is the subject when the pattern did not
 * compile or PCRE2 rejects the replacement, so out always holds a text. */
int subst_exec(const subst_t *s, const char *subject, vbuf_t *out)
{
  vbuf_init(out);
  size_t sublen = strlen(subject);
  int rc = PCRE2_ERROR_NULL;
  if (s->code != nullptr) {
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(s->code, nullptr);
    // The first try gets the subject's length plus some room; when that is
    // too small, PCRE2 tells the length needed and the second try fits.
    PCRE2_SIZE room = sublen + 16;
    for (int attempt = 0; attempt < 2; attempt++) {
      char *buf = vbuf_ensuredptr(out, (int)room + 1);
      PCRE2_SIZE outlen = room + 1;
      rc = pcre2_substitute(s->code, reinterpret_cast<PCRE2_SPTR>(subject), sublen, 0,
                            s->options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, md, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(s->replacement), PCRE2_ZERO_TERMINATED,
                            reinterpret_cast<PCRE2_UCHAR *>(buf), &outlen);
      if (rc >= 0) {
        out->len = (unsigned)outlen;
        out->ptr[out->len] = '\0';
        break;
      }
      if (rc != PCRE2_ERROR_NOMEMORY)
        break;
      room = outlen; // the length needed, terminator included
    }
    pcre2_match_data_free(md);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: pcre2_substitute returned %d on `%s' for command `%s'\n",
       __func__, rc, subject, s->cmd);
  if (rc < 0) {
    vbuf_init(out);
    vbuf_append2(out, subject, (int)sublen);
  }
  return 0;
}

} // namespace

extern "C" {

void sublist_append(sublist_t **list, const char *cmd, int len)
{
  if (list == nullptr || cmd == nullptr)
    return;
  if (len < 0)
    len = (int)strlen(cmd);
  subst_t *s = subst_create(cmd, len);
  if (s == nullptr)
    return;
  if (*list == nullptr) {
    *list = static_cast<sublist_t *>(kjo_calloc(1, sizeof(sublist_t)));
    (*list)->subs = pbuf_create(4, 0, subst_free);
  }
  pbuf_append((*list)->subs, s);
}

int sublist_exec(const sublist_t *list, const char *subject, vbuf_t *out)
{
  if (list == nullptr || out == nullptr)
    return 0;
  stack_vbuf<1024> work(subject != nullptr ? subject : "");
  int applied = 0;
  for (int i = 0; i < pbuf_size(list->subs); i++) {
    auto *s = static_cast<const subst_t *>(pbuf_getat(list->subs, i));
    int rc = subst_exec(s, work.c_str(), out);
    xlog(XF_GENERAL + XL_DEBUG, "%s: subst_exec returned %d input `%s' output `%s' with len %d\n",
         __func__, rc, work.c_str(), vbuf_notnull(out), vbuf_length(out));
    if (rc == 0) {
      vbuf_init(work);
      vbuf_appendbuf(work, out);
      applied++;
    }
  }
  return applied;
}

void sublist_free(sublist_t *list)
{
  if (list == nullptr)
    return;
  pbuf_free(list->subs);
  kjo_free(list);
}

} // extern "C"
