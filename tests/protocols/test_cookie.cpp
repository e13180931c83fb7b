// The cookie jar: parsing Set-Cookie, Set-Cookie2 and Cookie values,
// domain checks, expiry, and the Cookie and Set-Cookie lines.
#include <gtest/gtest.h>

#include "cookie.h"
#include "http.h"
#include "xstring.h"
#include "xtime.h"

#include <string>
#include <vector>

namespace {

// One expected cookie. The defaults let a case stop after the path, so {"a", "1", "h", "/app/"}
// expects a session cookie of version 0 and checks no flag at all.
struct Want {
  std::string name, value, domain, path;
  int flags = 0;   // flags that must be set
  int noflags = 0; // flags that must not be set
  int version = 0;
  int expiry = 0;  // 0: session cookie, 1: in the future, -1: due now or before
};

// The index is not checked here, so callers assert the jar's size first. The result is the jar's
// own entry, which lets tests compare pointers.
cookie_t *at(cookiejar_t *jar, int i) { return static_cast<cookie_t *>(pbuf_getat(&jar->cookies, i)); }

// Every case parses into a fresh jar for the url "/app/x?q=/y". A cookie without a path gets
// "/app/": the query is cut off before the last slash is looked for, otherwise the path would
// become "/app/x?q=/".
TEST(Cookie, ParsesValuesIntoTheJar)
{
  const int S = COOKIE_FLAG_SECURE, D = COOKIE_FLAG_DOMAIN, M = COOKIE_FLAG_MAXAGE, H = COOKIE_FLAG_HTTPONLY;
  struct {
    const char *text;
    const char *host;
    // The cookies in jar order; an empty list means that the text must leave nothing behind.
    std::vector<Want> want;
  } cases[] = {
      {"lang=en; Path=/app; Max-Age=60", "h.example.com", {{"lang", "en", "h.example.com", "/app", M, D, 0, 1}}},
      {"lang=en; Domain=.example.com", "h.example.com", {{"lang", "en", ".example.com", "/app/", D, M}}},
      {"lang=en; Domain=.example.com", "a.b.example.com", {}},
      {"lang=en; Domain=example.com", "h.example.com", {}},
      {"lang=en; Domain=.com", "example.com", {}},
      {"a=1, b=2", "h", {{"a", "1", "h", "/app/"}, {"b", "2", "h", "/app/"}}},
      {"a=1; b=2", "h", {{"b", "2", "h", "/app/"}}},
      {"lang=en; Secure ", "h", {{"lang", "en", "h", "/app/", S}}},
      {"lang=en; Secure;Path=/", "h", {{"lang", "en", "h", "/", 0, S}}},
      {"a=\"x;y\"", "h", {{"a", "x;y", "h", "/app/"}}},
      {"$Version=1; lang=en; $Path=/", "h", {{"lang", "en", "h", "/", 0, 0, 1}}},
      // Attributes of RFC 6265 are attributes, also at the end of the text.
      {"lang=en; HttpOnly", "h", {{"lang", "en", "h", "/app/", H}}},
      {"lang=en; Path=/; Secure", "h", {{"lang", "en", "h", "/", S}}},
      {"lang=en; expires=Wed, 09 Jun 2021 10:18:14 GMT", "h", {{"lang", "en", "h", "/app/", M, 0, 0, -1}}},
      {"sid=abc; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Path=/; SameSite=Lax; HttpOnly", "h",
       {{"sid", "abc", "h", "/", M | H, 0, 0, 1}}},
      {"a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "h", {{"a", "1", "h", "/app/", M, 0, 0, 1}}},
      {"a=1, b=2; Expires=Thu, 01 Jan 1970 00:00:00 GMT, c=3", "h",
       {{"a", "1", "h", "/app/"}, {"b", "2", "h", "/app/", M, 0, 0, -1}, {"c", "3", "h", "/app/"}}},
      {"a=1; Expires=not a date", "h", {{"a", "1", "h", "/app/", 0, M}}},
      // Malformed texts keep what was complete before the fault.
      {"a=1; x y", "h", {}},
      {"a=1, b", "h", {{"a", "1", "h", "/app/"}}},
      {"a=;", "h", {}},
      {"a=\"open", "h", {}},
      {"ok=1, bad=1 2", "h", {{"ok", "1", "h", "/app/"}}},
      {"", "h", {}},
  };
  for (const auto &c : cases) {
    cookiejar_t *jar = cookiejar_create();
    // The result is 0 even for malformed texts, so only the jar's contents tell the cases apart.
    EXPECT_EQ(cookieparse(jar, c.text, c.host, "/app/x?q=/y"), 0);
    // An assertion rather than an expectation, because the loop below reads as many entries as are
    // wanted.
    ASSERT_EQ(pbuf_size(&jar->cookies), (int)c.want.size()) << c.text;
    // Read after parsing, so a cookie that fell due during the parse has a vp no later than now.
    time_t now = xgetsecs2("test");
    for (size_t i = 0; i < c.want.size(); i++) {
      const Want &w = c.want[i];
      cookie_t *k = at(jar, (int)i);
      EXPECT_STREQ(k->name, w.name.c_str()) << c.text;
      EXPECT_STREQ(k->value, w.value.c_str()) << c.text;
      EXPECT_STREQ(k->domain, w.domain.c_str()) << c.text;
      EXPECT_STREQ(k->path, w.path.c_str()) << c.text;
      // Both flag checks are masks: a bit named in neither flags nor noflags may have any value.
      EXPECT_EQ(k->flags & w.flags, w.flags) << c.text;
      EXPECT_EQ(k->flags & w.noflags, 0) << c.text;
      EXPECT_EQ(k->version, w.version) << c.text;
      // A vp of 0 marks a session cookie. An expired one must therefore hold at least 1, even when
      // its date is the epoch itself, or it would pass for a session cookie.
      if (w.expiry == 0)
        EXPECT_EQ(k->vp, 0) << c.text;
      else if (w.expiry > 0)
        EXPECT_GT(k->vp, now) << c.text;
      else
        EXPECT_TRUE(k->vp >= 1 && k->vp <= now) << c.text;
    }
    cookiejar_free(jar);
  }
}

// Name, domain and path together identify a cookie. Four texts give three entries: the third
// overwrites the first at index 0, the fourth is appended at index 2.
TEST(Cookie, SameCookieIsUpdatedInPlace)
{
  cookiejar_t *jar = cookiejar_create();
  cookieparse(jar, "lang=en; Path=/", "h", "/");
  cookieparse(jar, "other=1; Path=/", "h", "/");
  cookieparse(jar, "lang=de; Path=/; Max-Age=100", "h", "/");
  cookieparse(jar, "lang=fr; Path=/sub", "h", "/"); // another path: another cookie
  ASSERT_EQ(pbuf_size(&jar->cookies), 3);
  EXPECT_STREQ(at(jar, 0)->value, "de");
  EXPECT_GT(at(jar, 0)->vp, xgetsecs2("test"));
  // Two cookies are called "lang"; the path "/sub" has to pick the one at index 2, not the one
  // stored for "/".
  EXPECT_EQ(cookiejar_find(jar, "h", "/sub", "lang"), at(jar, 2));
  EXPECT_EQ(cookiejar_find(jar, "h", "/", "nope"), nullptr);
  EXPECT_EQ(cookiejar_remove(jar, at(jar, 1)), 1);
  EXPECT_EQ(pbuf_size(&jar->cookies), 2);
  cookiejar_free(jar);
}

TEST(Cookie, ExpiryRemovesDueCookiesOnly)
{
  cookiejar_t *jar = cookiejar_create();
  // Commas separate four cookies in one text. The large negative Max-Age does not fit in 32 bits
  // and must still count as due, neither wrapping into the future nor ending up as 0. Parsing
  // keeps due cookies, hence the size of 4 before the expiry.
  cookieparse(jar, "gone=1; Max-Age=0, neg=1; Max-Age=-999999999999, stays=1; Max-Age=3600, session=1", "h", "/");
  ASSERT_EQ(pbuf_size(&jar->cookies), 4);
  cookiejar_expire(jar);
  ASSERT_EQ(pbuf_size(&jar->cookies), 2);
  EXPECT_STREQ(at(jar, 0)->name, "stays");
  EXPECT_STREQ(at(jar, 1)->name, "session");
  cookiejar_expire(nullptr);
  cookiejar_free(jar);
}

// cookie_domainok is the stricter check: ".com" matches "x.com" but is not acceptable, nor is a
// domain without a leading dot. A dotted domain covers exactly one more label, so
// "a.b.example.com" fails both checks for ".example.com".
TEST(Cookie, DomainRules)
{
  struct {
    const char *domain, *host;
    int match, ok;
  } cases[] = {
      {".example.com", "h.example.com", 1, 1},    {".example.com", "a.b.example.com", 0, 0},
      {"example.com", "example.com", 1, 0},       {".com", "x.com", 1, 0},
      {".example.com", "example.com", 0, 0},      {nullptr, "h", 0, 0},
      {"h.example.com", "h.example.com", 1, 0},   {".example.com", "hexample.com", 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(cookie_domain_match(c.domain, c.host), c.match) << xgetnotnull(c.domain) << " " << c.host;
    EXPECT_EQ(cookie_domainok(c.domain, c.host), c.ok) << xgetnotnull(c.domain) << " " << c.host;
  }
}

// The text is copied into a std::string before the buffer that holds it is freed.
std::string request_lines(cookiejar_t *jar, const char *host, const char *url)
{
  http_request_t *request = http_request_create();
  vbuf_append(&request->host, host);
  vbuf_append(&request->url, url);
  vbuf_t out;
  vbuf_init0(&out);
  cookie_appendformatted(jar, request, &out);
  std::string s = vbuf_notnull(&out);
  vbuf_freeptr(&out);
  http_request_free(request);
  return s;
}

std::string reply_lines(cookiejar_t *jar, const char *host, const char *url)
{
  http_request_t *request = http_request_create();
  // Without a host the request's field stays as http_request_create left it, which is the case of
  // a client that named no host.
  if (host != nullptr)
    vbuf_append(&request->host, host);
  vbuf_append(&request->url, url);
  vbuf_t out;
  vbuf_init0(&out);
  cookie_appendformattedreply(jar, request, &out);
  std::string s = vbuf_notnull(&out);
  vbuf_freeptr(&out);
  http_request_free(request);
  return s;
}

// Cookies are grouped by version: sid has version 1 and gets a line of its own, ahead of lang and
// k, which share one. The quotes around k's path are not part of the path, so it matches like
// lang's.
TEST(Cookie, CookieLinesOfARequest)
{
  cookiejar_t *jar = cookiejar_create();
  cookieparse(jar, "lang=en; Path=/app; Max-Age=60", "h.example.com", "/app/x");
  cookieparse(jar, "sid=9; Domain=.example.com; Path=/; Version=1", "h.example.com", "/app/x");
  cookieparse(jar, "k=v; Path=\"/app\"", "h.example.com", "/");
  EXPECT_EQ(request_lines(jar, "h.example.com", "/app/send"),
            "Cookie: $Version=\"1\";sid=\"9\";$Domain=\".example.com\"\r\n"
            "Cookie: lang=\"en\";k=\"v\"\r\n");
  // "/other" lies outside "/app", which leaves only sid with its path "/".
  EXPECT_EQ(request_lines(jar, "h.example.com", "/other"),
            "Cookie: $Version=\"1\";sid=\"9\";$Domain=\".example.com\"\r\n");
  // lang and k were stored for the exact host h.example.com; only sid's dotted domain covers a
  // sibling host.
  EXPECT_EQ(request_lines(jar, "x.example.com", "/app/send"),
            "Cookie: $Version=\"1\";sid=\"9\";$Domain=\".example.com\"\r\n");
  EXPECT_EQ(request_lines(jar, "other.org", "/app/send"), "");
  EXPECT_EQ(request_lines(nullptr, "h.example.com", "/app/send"), "");
  cookiejar_free(jar);
}

TEST(Cookie, SetCookieLinesOfAnAnswer)
{
  // The server keeps a client's Cookie value under the configured host.
  cookiejar_t *jar = cookiejar_create();
  cookieparse(jar, "$Version=1; lang=en; $Path=/", "127.0.0.1", "/bin/send");
  EXPECT_EQ(reply_lines(jar, "127.0.0.1:8080", "/bin/send"), "Set-Cookie: lang=en;Version=1\r\n");
  EXPECT_EQ(reply_lines(jar, "127.0.0.1", "/bin/send"), "Set-Cookie: lang=en;Version=1\r\n");
  EXPECT_EQ(reply_lines(jar, "gateway.example", "/bin/send"), "");
  EXPECT_EQ(reply_lines(jar, nullptr, "/bin/send"), "");
  cookiejar_free(jar);

  jar = cookiejar_create();
  cookieparse(jar, "a=1; Max-Age=100; Path=/", "[::1]", "/");
  // The colons inside the brackets belong to the address; only ":80" after them is a port.
  std::string line = reply_lines(jar, "[::1]:80", "/x");
  // Max-Age is the time left, not the value parsed, so it reads 99 when the clock moves on a
  // second between parsing and writing.
  EXPECT_TRUE(line == "Set-Cookie: a=1;Version=1;Max-Age=100\r\n" ||
              line == "Set-Cookie: a=1;Version=1;Max-Age=99\r\n")
      << line;
  cookiejar_free(jar);
}

} // namespace
