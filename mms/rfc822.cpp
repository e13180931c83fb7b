/*
 * rfc822.cpp - header field lists, the header block reader and the mail
 * date.
 *
 * The reader works on one connection under one deadline for the whole
 * block, so a peer that trickles header lines cannot hold the thread
 * longer than the caller allows. Folded lines are joined exactly as they
 * arrive (their leading white space kept): the value is what the peer
 * sent, minus the line breaks. Values of credential fields (Authorization,
 * cookies) are never logged.
 */
#include "rfc822.h"
#include "xlog.h"
#include "xtime.h"
#include "xstring.h"

#include <strings.h>

#include <string>

namespace {

/* Fields whose values are credentials: never shown in a log line. */
bool is_credential(const char *key)
{
  if (key == nullptr)
    return false;
  for (const char *name : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "Set-Cookie2"})
    if (strcasecmp(key, name) == 0)
      return true;
  return false;
}

} // namespace

extern "C" {

rfc822_headerfield_t *rfc822_headerfield_create(const char *key, const char *value)
{
  auto *field = static_cast<rfc822_headerfield_t *>(kjo_calloc(1, sizeof(rfc822_headerfield_t)));
  field->key = xstrdup(key != nullptr ? key : "");
  field->value = xstrdup(value != nullptr ? value : "");
  return field;
}

void rfc822_headerfield_free(void *p)
{
  auto *field = static_cast<rfc822_headerfield_t *>(p);
  if (field == nullptr)
    return;
  kjo_free(field->key);
  kjo_free(field->value);
  kjo_free(field);
}

void rfc822_addfield(pbuf_t **list, const char *key, const char *value)
{
  if (list == nullptr)
    return;
  if (*list == nullptr)
    *list = pbuf_create(4, 0, rfc822_headerfield_free);
  xlog(XF_GENERAL + XL_DEBUG, "%s: Adding key `%s' -> `%s'\n", __func__, xgetnotnull(key),
       is_credential(key) ? "***" : xgetnotnull(value));
  pbuf_append(*list, rfc822_headerfield_create(key, value));
}

rfc822_headerfield_t *rfc822_findheader(const pbuf_t *list, const char *name)
{
  if (list == nullptr || name == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *field = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
    if (field != nullptr && strcasecmp(field->key, name) == 0)
      return field;
  }
  return nullptr;
}

rfc822_headerfield_t *rfc822_findheaderornull(const pbuf_t *list, const char *name)
{
  if (name != nullptr && *name != '\0')
    return rfc822_findheader(list, name);
  for (int i = 0; i < pbuf_size(list); i++)
    if (void *field = pbuf_getat(list, i))
      return static_cast<rfc822_headerfield_t *>(field);
  return nullptr;
}

void rfc822_splitandadd(pbuf_t **list, const char *line)
{
  if (list == nullptr || line == nullptr || *line == '\0')
    return;
  const char *colon = strchr(line, ':');
  if (colon == nullptr) {
    rfc822_addfield(list, line, "");
    return;
  }
  if (colon == line) {
    rfc822_addfield(list, "", "");
    return;
  }
  std::string key(line, (size_t)(colon - line));
  const char *value = colon + 1;
  while (*value == ' ' || *value == '\t')
    value++;
  rfc822_addfield(list, key.c_str(), value);
}

pbuf_t *rfc822_readheaders(BUFF *fb, const deadline_t *deadline)
{
  pbuf_t *list = nullptr;
  vbuf_t line, field;
  vbuf_init0(&line);
  vbuf_init0(&field);
  bool failed = false;
  for (;;) {
    int r = vbuf_readline(&line, fb, deadline);
    if (r < 0) {
      failed = true;
      break;
    }
    if (r < 2)
      break;
    const char first = vbuf_tostring(&line)[0];
    if (first == ' ' || first == '\t') {
      vbuf_appendbuf(&field, &line);
      continue;
    }
    rfc822_splitandadd(&list, vbuf_tostring(&field));
    vbuf_init(&field);
    vbuf_appendbuf(&field, &line);
  }
  if (!failed)
    rfc822_splitandadd(&list, vbuf_tostring(&field));
  vbuf_freeptr(&line);
  vbuf_freeptr(&field);
  if (failed || pbuf_size(list) == 0) {
    pbuf_free(list);
    return nullptr;
  }
  return list;
}

void smtp_append_date_at(vbuf_t *buf, time_t secs)
{
  static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (buf == nullptr)
    return;
  struct tm tm;
  if (gmtime_r(&secs, &tm) == nullptr)
    return;
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
           kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  vbuf_append(buf, text);
}

void smtp_append_date(vbuf_t *buf, int local)
{
  // Mail and HTTP dates are written in Greenwich time whatever the caller
  // asks for, so that the "GMT" suffix is always true.
  (void)local;
  smtp_append_date_at(buf, xgetsecs2(__func__));
}

} // extern "C"
