/*
 * cookie.cpp - the cookie jar of one HTTP session.
 *
 * Cookie texts (RFC 2109 and RFC 2965 style, and the RFC 6265 attributes
 * Expires, HttpOnly and SameSite) are read by a character state machine:
 * a NAME=VALUE pair starts a cookie, attributes after ';' fill its parts,
 * ',' starts the next cookie. A malformed spot stops the parse; cookies
 * completed before it stay in the jar, the one being built is dropped.
 *
 * Two cookies are the same cookie when domain, path and name are equal; a
 * new value for the same cookie updates it in place, so the jar keeps the
 * order in which cookies were first set. Cookie values are session
 * credentials: no log line carries one.
 */
#include "cookie.h"
#include "http.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <string>

namespace {

enum cookie_parse_state_t {
  BEFORE_NAME = 0,
  READ_NAME = 1,
  AFTER_NAME = 2,
  WAIT4VALUE = 3,
  READ_VALUE = 4,
  READ_QUOTEDVALUE = 5,
  WAIT4ATTRIB = 6,
  WAIT4SEMI = 7,
  READ_ATTRIBNAME = 8,
  READ_DATEVALUE = 9 /* an Expires date: runs to ';', its weekday comma included */
};

enum cookie_field_t {
  COOKIE_INVALID = 0,
  COOKIE_NAME = 1,
  COOKIE_VALUE = 2,
  COOKIE_DOMAIN = 3,
  COOKIE_PATH = 4,
  COOKIE_TTL = 5,
  COOKIE_VERSION = 6,
  COOKIE_EXPIRES = 7, /* an expiry date, used when Max-Age is absent */
  COOKIE_IGNORED = 8  /* an attribute whose value has no use here (SameSite) */
};

/* The state of one formatting pass. */
struct cookiearg_t {
  int out;          /* 1: Cookie lines of a request; 0: Set-Cookie lines of an answer */
  vbuf_t *vbuf0;    /* cookies of version 0, created on demand */
  vbuf_t *vbuf;     /* cookies of any other version, created on demand */
  const char *host; /* host of the pass */
  const vbuf_t *url; /* the request path */
  int count;        /* cookies formatted */
};

bool is_blank(char c) { return isspace((unsigned char)c) != 0; }

bool word_is(const char *text, size_t len, const char *word)
{
  return strlen(word) == len && strncasecmp(text, word, len) == 0;
}

/* Flag attributes: no value, they set a bit. */
int flag_attribute(const char *text, size_t len)
{
  if (word_is(text, len, "Secure"))
    return COOKIE_FLAG_SECURE;
  if (word_is(text, len, "Discard"))
    return COOKIE_FLAG_DISCARD;
  if (word_is(text, len, "HttpOnly"))
    return COOKIE_FLAG_HTTPONLY;
  return 0;
}

/* An HTTP date ("Wed, 09 Jun 2021 10:18:14 GMT", also with dashes between
 * day, month and year) as seconds since the epoch; -1 when unreadable. */
time_t parse_http_date(const char *text)
{
  static const char *const formats[] = {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S",
                                        "%a, %d-%b-%y %H:%M:%S", "%A, %d-%b-%y %H:%M:%S"};
  for (const char *format : formats) {
    struct tm tm {};
    const char *end = strptime(text, format, &tm);
    if (end != nullptr)
      return timegm(&tm);
  }
  return -1;
}

/* Seconds since the epoch (UTC) as a time on the clock of xgetsecs2. */
time_t on_our_clock(time_t utc)
{
  time_t ours = xgetsecs2(__func__) + (utc - time(nullptr));
  return ours >= 1 ? ours : 1; // 0 would mean a session cookie
}

cookie_t *cookie_new() { return static_cast<cookie_t *>(kjo_calloc(1, sizeof(cookie_t))); }

void replace_part(char **slot, char *text)
{
  kjo_free(*slot);
  *slot = text;
}

/* The request path up to and including its last '/' (query ignored). */
char *default_path(const char *path)
{
  std::string p = path != nullptr ? path : "";
  size_t q = p.find('?');
  if (q != std::string::npos)
    p.resize(q);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos)
    return xstrdup("/");
  return xstrdup(p.substr(0, slash + 1).c_str());
}

bool path_matches(const char *cookiepath, const vbuf_t *url)
{
  std::string p = cookiepath != nullptr ? cookiepath : "";
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"')
    p = p.substr(1, p.size() - 2);
  return strncmp(vbuf_notnull(url), p.c_str(), p.size()) == 0;
}

void cookie_format(cookie_t *cookie, cookiearg_t *arg)
{
  if (!cookie_domain_match(cookie->domain, arg->host) || !path_matches(cookie->path, arg->url))
    return;
  vbuf_t *&list = cookie->version == 0 ? arg->vbuf0 : arg->vbuf;
  if (list == nullptr)
    list = vbuf_create(128, 0);
  if (vbuf_length(list) > 0)
    vbuf_append(list, ";");
  vbuf_append(list, cookie->name);
  vbuf_append(list, "=");
  if (arg->out) {
    vbuf_append(list, "\"");
    vbuf_append(list, cookie->value);
    vbuf_append(list, "\"");
  } else {
    vbuf_append(list, cookie->value);
  }
  if (cookie->flags & COOKIE_FLAG_DOMAIN) {
    vbuf_append(list, arg->out ? ";$Domain=\"" : ";Domain=\"");
    vbuf_append(list, cookie->domain);
    vbuf_append(list, "\"");
  }
  if (!arg->out) {
    vbuf_append(list, ";Version=1");
    if (cookie->flags & COOKIE_FLAG_MAXAGE) {
      time_t left = cookie->vp - xgetsecs2(__func__);
      vbuf_append(list, ";Max-Age=");
      vbuf_appendint64(list, left > 0 ? (int64_t)left : 0);
    }
  }
  arg->count++;
}

void format_all(cookiejar_t *jar, cookiearg_t *arg)
{
  for (int i = 0; i < pbuf_size(&jar->cookies); i++)
    if (auto *cookie = static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i)))
      cookie_format(cookie, arg);
}

} // namespace

extern "C" {

cookiejar_t *cookiejar_create(void)
{
  auto *jar = static_cast<cookiejar_t *>(kjo_calloc(1, sizeof(cookiejar_t)));
  pbuf_init(&jar->cookies, 4, 0, cookie_free);
  return jar;
}

void cookiejar_free(cookiejar_t *jar)
{
  if (jar == nullptr)
    return;
  pbuf_destroy(&jar->cookies);
  kjo_free(jar);
}

char *copypart(const char *text, int len)
{
  return xstrndup(text != nullptr ? text : "", text != nullptr ? len : 0);
}

void cookie_free(void *p)
{
  auto *cookie = static_cast<cookie_t *>(p);
  if (cookie == nullptr)
    return;
  kjo_free(cookie->name);
  kjo_free(cookie->value);
  kjo_free(cookie->domain);
  kjo_free(cookie->path);
  kjo_free(cookie);
}

int cookie_isexpired(const cookie_t *cookie, time_t now)
{
  return cookie != nullptr && cookie->vp >= 1 && cookie->vp <= now;
}

int cookiecmp(const cookie_t *a, const cookie_t *b)
{
  int r = strcmp(xgetnotnull(a->domain), xgetnotnull(b->domain));
  if (r == 0)
    r = strcmp(xgetnotnull(a->path), xgetnotnull(b->path));
  if (r == 0)
    r = strcmp(xgetnotnull(a->name), xgetnotnull(b->name));
  return r;
}

int cookie_domain_match(const char *domain, const char *host)
{
  if (domain == nullptr || host == nullptr)
    return 0;
  if (strcmp(domain, host) == 0)
    return 1;
  size_t dl = strlen(domain), hl = strlen(host);
  if (hl <= dl || strcmp(host + hl - dl, domain) != 0)
    return 0;
  // The host may only add one label in front of the domain.
  return memchr(host, '.', hl - dl) == nullptr ? 1 : 0;
}

int cookie_domainok(const char *value, const char *host)
{
  if (value == nullptr || value[0] != '.' || strchr(value + 1, '.') == nullptr)
    return 0;
  return cookie_domain_match(value, host);
}

int cookie_setvalue(cookie_t *cookie, int field, char *text, const char *host)
{
  switch (field) {
  case COOKIE_NAME:
    replace_part(&cookie->name, text);
    return 1;
  case COOKIE_VALUE:
    replace_part(&cookie->value, text);
    return 1;
  case COOKIE_PATH:
    replace_part(&cookie->path, text);
    return 1;
  case COOKIE_DOMAIN:
    if (!cookie_domainok(text, host)) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: Invalid domain %s for cookie %s from host %s\n", __func__,
           text, xgetnotnull(cookie->name), xgetnotnull(host));
      kjo_free(text);
      return 0;
    }
    replace_part(&cookie->domain, text);
    return 1;
  case COOKIE_TTL: {
    long long secs = strtoll(text, nullptr, 10);
    kjo_free(text);
    long long vp = (long long)xgetsecs2(__func__) + (secs > INT_MAX ? INT_MAX : secs < INT_MIN ? INT_MIN : secs);
    // A zero or negative age asks for removal: never let it become 0,
    // which would make a session cookie of it.
    cookie->vp = vp >= 1 ? (time_t)vp : 1;
    cookie->flags |= COOKIE_FLAG_MAXAGE;
    return 1;
  }
  case COOKIE_VERSION:
    cookie->version = atoi(text);
    kjo_free(text);
    return 1;
  case COOKIE_EXPIRES: {
    time_t when = parse_http_date(text);
    kjo_free(text);
    if (when != -1 && !(cookie->flags & COOKIE_FLAG_MAXAGE)) {
      cookie->vp = on_our_clock(when);
      cookie->flags |= COOKIE_FLAG_MAXAGE;
    }
    return 1;
  }
  case COOKIE_IGNORED:
    kjo_free(text);
    return 1;
  default:
    xlog(XF_GENERAL + XL_DEBUG, "%s: Cookie value for unknown field %d\n", __func__, field);
    kjo_free(text);
    return 0;
  }
}

void cookiejar_add(cookiejar_t *jar, cookie_t *cookie, const char *host, const char *path)
{
  if (cookie == nullptr)
    return;
  if (jar == nullptr || cookie->name == nullptr || cookie->value == nullptr) {
    cookie_free(cookie);
    return;
  }
  if (cookie->domain == nullptr)
    cookie->domain = xstrdup(xgetnotnull(host));
  else
    cookie->flags |= COOKIE_FLAG_DOMAIN;
  if (cookie->path == nullptr)
    cookie->path = default_path(path);

  for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
    auto *old = static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i));
    if (old == nullptr || cookiecmp(old, cookie) != 0)
      continue;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Updating old cookie.\n", __func__);
    replace_part(&old->value, cookie->value);
    cookie->value = nullptr;
    if (cookie->flags & COOKIE_FLAG_MAXAGE) {
      old->vp = cookie->vp;
      old->flags |= COOKIE_FLAG_MAXAGE;
    }
    cookie_free(cookie);
    return;
  }
  pbuf_append(&jar->cookies, cookie);
}

int cookieparse(cookiejar_t *jar, const char *text, const char *host, const char *path)
{
  if (jar == nullptr || text == nullptr)
    return 0;
  const size_t n = strlen(text);
  int state = BEFORE_NAME;
  size_t tok = 0;
  cookie_t *cookie = nullptr;
  int field = COOKIE_INVALID;

  auto release = [&]() {
    cookie_free(cookie);
    cookie = nullptr;
  };
  auto bad_line = [&](size_t at) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Bad cookie line at position %d\n", "cookieparse", (int)at);
    release();
  };
  // Fills the pending field with text[tok, end); false when refused.
  auto fill = [&](size_t end) {
    if (cookie == nullptr)
      return false;
    if (!cookie_setvalue(cookie, field, copypart(text + tok, (int)(end - tok)), host)) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: Bad cookie string\n", "cookieparse");
      release();
      return false;
    }
    return true;
  };
  auto date_end = [&](size_t end) {
    while (end > tok && is_blank(text[end - 1]))
      end--;
    return end;
  };
  auto classify = [&](size_t end, bool equals) {
    const char *word = text + tok;
    size_t len = end - tok;
    if (int flag = flag_attribute(word, len)) {
      cookie->flags |= flag;
      state = WAIT4ATTRIB;
      return;
    }
    if (word_is(word, len, "Domain"))
      field = COOKIE_DOMAIN;
    else if (word_is(word, len, "Path"))
      field = COOKIE_PATH;
    else if (word_is(word, len, "Max-Age"))
      field = COOKIE_TTL;
    else if (word_is(word, len, "Version"))
      field = COOKIE_VERSION;
    else if (word_is(word, len, "Expires"))
      field = COOKIE_EXPIRES;
    else if (word_is(word, len, "SameSite"))
      field = COOKIE_IGNORED;
    else {
      // Any other word renames the cookie: a later NAME=VALUE after ';'
      // replaces its name and value.
      replace_part(&cookie->name, copypart(word, (int)len));
      xlog(XF_GENERAL + XL_DEBUG, "%s: Got cookie name %s\n", "cookieparse", cookie->name);
      field = COOKIE_VALUE;
    }
    state = equals ? WAIT4VALUE : AFTER_NAME;
  };

  for (size_t i = 0; i < n; i++) {
    const char c = text[i];
    const bool blank = is_blank(c);
    switch (state) {
    case BEFORE_NAME:
      if (cookie != nullptr) {
        cookiejar_add(jar, cookie, host, path);
        cookie = nullptr;
      }
      if (c != ',' && !blank) {
        tok = i;
        state = READ_NAME;
      }
      break;
    case READ_NAME:
      if (c == '=' || blank) {
        cookie = cookie_new();
        size_t len = i - tok;
        if (len <= 8 && strncmp(text + tok, "$Version", len) == 0) {
          field = COOKIE_VERSION;
        } else {
          cookie->name = copypart(text + tok, (int)len);
          xlog(XF_GENERAL + XL_DEBUG, "%s: Got cookie name %s\n", __func__, cookie->name);
          field = COOKIE_VALUE;
        }
        state = c == '=' ? WAIT4VALUE : AFTER_NAME;
      }
      break;
    case AFTER_NAME:
      if (c == ',')
        state = BEFORE_NAME;
      else if (c == ';')
        state = WAIT4ATTRIB;
      else if (c == '=')
        state = WAIT4VALUE;
      else if (!blank) {
        bad_line(i);
        return 0;
      }
      break;
    case WAIT4VALUE:
      if (c == ';' || c == ',') {
        bad_line(i);
        return 0;
      }
      if (c == '"') {
        tok = i + 1;
        state = READ_QUOTEDVALUE;
      } else if (!blank) {
        tok = i;
        state = field == COOKIE_EXPIRES ? READ_DATEVALUE : READ_VALUE;
      }
      break;
    case READ_VALUE:
      if (c == ';' || c == ',' || blank) {
        if (!fill(i))
          return 0;
        state = c == ',' ? BEFORE_NAME : c == ';' ? WAIT4ATTRIB : WAIT4SEMI;
      }
      break;
    case READ_QUOTEDVALUE:
      if (c == '"') {
        if (!fill(i))
          return 0;
        state = WAIT4SEMI;
      }
      break;
    case READ_DATEVALUE:
      // The comma after the weekday belongs to the date; a later one
      // starts the next cookie.
      if (c == ';' || (c == ',' && memchr(text + tok, ' ', i - tok) != nullptr)) {
        if (!fill(date_end(i)))
          return 0;
        state = c == ';' ? WAIT4ATTRIB : BEFORE_NAME;
      }
      break;
    case WAIT4ATTRIB:
      if (c == ',') {
        state = BEFORE_NAME;
      } else if (!blank) {
        tok = c == '$' ? i + 1 : i;
        state = READ_ATTRIBNAME;
      }
      break;
    case WAIT4SEMI:
      if (c == ';')
        state = WAIT4ATTRIB;
      else if (c == ',')
        state = BEFORE_NAME;
      else if (!blank) {
        bad_line(i);
        return 0;
      }
      break;
    case READ_ATTRIBNAME:
      if (c == ';')
        state = WAIT4ATTRIB;
      else if (c == ',')
        state = BEFORE_NAME;
      else if ((c == '=' || blank) && cookie != nullptr)
        classify(i, c == '=');
      break;
    }
  }

  bool keep = false;
  switch (state) {
  case READ_VALUE:
    if (!fill(n))
      return 0;
    keep = true;
    break;
  case READ_DATEVALUE:
    if (!fill(date_end(n)))
      return 0;
    keep = true;
    break;
  case WAIT4ATTRIB:
  case WAIT4SEMI:
  case BEFORE_NAME:
    keep = true;
    break;
  case READ_ATTRIBNAME:
    // A flag attribute may end the text ("; Secure", "; HttpOnly").
    if (cookie != nullptr && tok < n) {
      if (int flag = flag_attribute(text + tok, n - tok)) {
        cookie->flags |= flag;
        keep = true;
      }
    }
    break;
  default:
    break;
  }
  if (keep && cookie != nullptr)
    cookiejar_add(jar, cookie, host, path);
  else
    release();
  return 0;
}

void cookiejar_expire(cookiejar_t *jar)
{
  if (jar == nullptr)
    return;
  time_t now = xgetsecs2(__func__);
  pbuf_removebyfunc_ro(
      &jar->cookies,
      [](const void *element, const void *arg) {
        return cookie_isexpired(static_cast<const cookie_t *>(element), *static_cast<const time_t *>(arg));
      },
      &now);
}

cookie_t *cookiejar_find(cookiejar_t *jar, const char *host, const char *path, const char *name)
{
  if (jar == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf_size(&jar->cookies); i++) {
    auto *cookie = static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i));
    if (cookie != nullptr && strcmp(xgetnotnull(cookie->domain), xgetnotnull(host)) == 0 &&
        strcmp(xgetnotnull(cookie->path), xgetnotnull(path)) == 0 &&
        strcmp(xgetnotnull(cookie->name), xgetnotnull(name)) == 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: found cookie %s with a value of %d bytes\n", __func__,
           cookie->name, (int)strlen(xgetnotnull(cookie->value)));
      return cookie;
    }
  }
  return nullptr;
}

int cookiejar_remove(cookiejar_t *jar, cookie_t *cookie)
{
  if (jar == nullptr || cookie == nullptr)
    return 0;
  return pbuf_remove(&jar->cookies, cookie);
}

void cookie_appendformatted(cookiejar_t *jar, const http_request_t *request, vbuf_t *out)
{
  if (jar == nullptr || request == nullptr || out == nullptr)
    return;
  cookiearg_t arg{1, nullptr, nullptr, vbuf_notnull(&request->host), &request->url, 0};
  format_all(jar, &arg);
  if (vbuf_length(arg.vbuf) > 0) {
    vbuf_append(out, "Cookie: $Version=\"1\";");
    vbuf_appendbuf(out, arg.vbuf);
    vbuf_append(out, "\r\n");
  }
  if (vbuf_length(arg.vbuf0) > 0) {
    vbuf_append(out, "Cookie: ");
    vbuf_appendbuf(out, arg.vbuf0);
    vbuf_append(out, "\r\n");
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: added %d cookies\n", __func__, arg.count);
  vbuf_destroy(arg.vbuf);
  vbuf_destroy(arg.vbuf0);
}

void cookie_appendformattedreply(cookiejar_t *jar, const http_request_t *request, vbuf_t *out)
{
  if (jar == nullptr || request == nullptr || out == nullptr || vbuf_length(&request->host) == 0)
    return;
  // The Host field without its port ("[v6]:port" keeps the brackets).
  std::string host = vbuf_notnull(&request->host);
  size_t colon = host[0] == '[' ? host.find(':', host.find(']')) : host.find(':');
  if (colon != std::string::npos)
    host.resize(colon);
  cookiearg_t arg{0, nullptr, nullptr, host.c_str(), &request->url, 0};
  format_all(jar, &arg);
  for (vbuf_t *list : {arg.vbuf, arg.vbuf0}) {
    if (vbuf_length(list) > 0) {
      vbuf_append(out, "Set-Cookie: ");
      vbuf_appendbuf(out, list);
      vbuf_append(out, "\r\n");
    }
  }
  vbuf_destroy(arg.vbuf);
  vbuf_destroy(arg.vbuf0);
}

} // extern "C"
