// Endpoint URLs: parsing, alternatives, the circuit breaker and the masked
// form of passwords.
#include <gtest/gtest.h>

#include "url.h"
#include "xlog.h"
#include "xtime.h"

#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string s(const vbuf_t &v)
{
  return vbuf_notnull(&v);
}

struct UrlGuard {
  url_t *u;
  explicit UrlGuard(const char *text) : u(url_create(text)) {}
  ~UrlGuard() { url_free(u); }
};

/* ---- parsing ------------------------------------------------------- */

struct ParseCase {
  const char *text;
  bool valid;
  const char *host, *port, *path, *username, *password;
  int ssl;
  int alternatives; // -1: none
  int flags;
};

TEST(UrlCreate, ParsesTable)
{
  const ParseCase cases[] = {
      {"localhost:25", true, "localhost", "25", "/", "", "", 0, -1, 0},
      {"example", true, "example", "", "/", "", "", 0, -1, 0},
      {"https://joe:s3cret@api.example:8443/v1/send", true, "api.example", "8443", "/v1/send",
       "joe", "s3cret", 1, -1, 0},
      {"http://www.example/form?a=1", true, "www.example", "80", "/form?a=1", "", "", 0, -1, 0},
      {"https://www.example", true, "www.example", "443", "/", "", "", 1, -1, 0},
      {"mysql://db.example/quz", true, "db.example", "3306", "/quz", "", "", 0, -1, 0},
      {"HTTP://upper.example/", true, "upper.example", "80", "/", "", "", 0, -1, 0},
      {"joe@mail.example", true, "mail.example", "", "/", "joe", "", 0, -1, 0},
      {"joe:pw@mail.example:25", true, "mail.example", "25", "/", "joe", "pw", 0, -1, 0},
      {"[::1]:2775", true, "::1", "2775", "/", "", "", 0, -1, 0},
      {"http://[fe80::1:2]:8080/p", true, "fe80::1:2", "8080", "/p", "", "", 0, -1, 0},
      {"u:p@[2001:db8::5]:80/x", true, "2001:db8::5", "80", "/x", "u", "p", 0, -1, 0},
      {"[::1]x", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0},
      {"http://[::1]/path", false, nullptr, nullptr, nullptr, nullptr, nullptr, 0, -1, 0},
      {"|http://a.example:81/|http://b.example:82/|RR", true, "a.example", "81", "/", "", "", 0,
       2, URL_FLAG_ROUNDROBIN},
      {"|a.example:1|b.example:2|c.example:3", true, "a.example", "1", "/", "", "", 0, 3, 0},
      {"label|x.example:7|[bad]y|", true, "x.example", "7", "/", "", "", 0, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    UrlGuard g(c.text);
    if (!c.valid) {
      EXPECT_EQ(g.u, nullptr);
      continue;
    }
    ASSERT_NE(g.u, nullptr);
    EXPECT_EQ(s(g.u->host), c.host);
    EXPECT_EQ(s(g.u->port), c.port);
    EXPECT_EQ(s(g.u->path), c.path);
    EXPECT_EQ(s(g.u->username), c.username);
    EXPECT_EQ(s(g.u->password), c.password);
    EXPECT_EQ(g.u->ssl, c.ssl);
    EXPECT_EQ(g.u->flags, c.flags);
    if (c.alternatives < 0)
      EXPECT_EQ(g.u->alternatives, nullptr);
    else
      EXPECT_EQ(pbuf_size(g.u->alternatives), c.alternatives);
    EXPECT_EQ(g.u->circuit_state, URL_CIRCUIT_CLOSED);
    EXPECT_EQ(g.u->blocked_for, 10);
  }
}

TEST(UrlCreate, KeepsTextAfterSchemeAndParsesAlternativesFully)
{
  EXPECT_EQ(url_create(nullptr), nullptr);

  UrlGuard g("https://joe:pw@h.example:8443/p");
  ASSERT_NE(g.u, nullptr);
  EXPECT_EQ(s(g.u->url), "joe:pw@h.example:8443/p");

  UrlGuard alt("|https://u:p1@a.example/x|http://b.example:8080/y|RR");
  ASSERT_NE(alt.u, nullptr);
  auto *a = static_cast<url_t *>(pbuf_getat(alt.u->alternatives, 0));
  auto *b = static_cast<url_t *>(pbuf_getat(alt.u->alternatives, 1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->ssl, 1);
  EXPECT_EQ(s(a->host), "a.example");
  EXPECT_EQ(s(a->port), "443");
  EXPECT_EQ(s(a->password), "p1");
  EXPECT_EQ(s(a->path), "/x");
  EXPECT_EQ(b->ssl, 0);
  EXPECT_EQ(s(b->port), "8080");
  EXPECT_EQ(s(b->path), "/y");
}

/* ---- masked passwords ---------------------------------------------- */

TEST(UrlMask, ReplacesEveryPasswordAndNothingElse)
{
  const struct {
    const char *text, *masked;
  } cases[] = {
      {"https://joe:s3cret@api.example:8443/v1", "https://joe:***@api.example:8443/v1"},
      {"localhost:25", "localhost:25"},
      {"joe@mail.example:25", "joe@mail.example:25"},
      {"joe:pw@[::1]:25/x:y@z", "joe:***@[::1]:25/x:y@z"},
      {"|http://a:p1@h1/|https://b:p2@h2:9/|RR", "|http://a:***@h1/|https://b:***@h2:9/|RR"},
      {"a:@h", "a:@h"},
  };
  for (const auto &c : cases) {
    vbuf_t out;
    vbuf_init0(&out);
    url_mask_text(c.text, &out);
    EXPECT_EQ(s(out), c.masked) << c.text;
    vbuf_freeptr(&out);
  }

  UrlGuard g("https://joe:s3cret@api.example/");
  EXPECT_STREQ(url_password_mask(g.u), "***");
  UrlGuard nopw("https://api.example/");
  EXPECT_STREQ(url_password_mask(nopw.u), "");
}

/* Every line the URL code logs, at every level, goes to standard output. */
class UrlLog : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz-urllog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("QUZLOGDIR", dir.c_str(), 1);
    logserver_alloc();
    logserver_initvalues2(1, 0);
    log_setlevels2(0, 0, 0, XL_DEBUG2, -1, -1, -1);
    periodic_init();
    logstdout = 1;
  }
  void TearDown() override
  {
    logstdout = 0;
    periodic_clear();
    logserver_free();
    log_setlevels2(0, 0, 0, XL_INFO, -1, -1, -1);
    unsetenv("QUZLOGDIR");
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    set_time_offset(0);
  }
};

int always_fails(url_t *, void *)
{
  return -1;
}

TEST_F(UrlLog, NoLineShowsAPassword)
{
  testing::internal::CaptureStdout();
  url_t *single = url_create("https://joe:s3cret@api.example:8443/v1");
  url_t *alts = url_create("|http://ann:hidden1@a.example/|http://bob:hidden2@b.example/|RR");
  ASSERT_TRUE(single && alts);
  EXPECT_EQ(url_perform(single, always_fails, nullptr), nullptr);
  EXPECT_EQ(url_perform(alts, always_fails, nullptr), nullptr);
  set_time_offset(1000);
  EXPECT_EQ(url_perform(single, always_fails, nullptr), nullptr); // "worth trying again"
  periodic_flush();
  url_free(single);
  url_free(alts);
  std::string out = testing::internal::GetCapturedStdout();

  for (const char *secret : {"s3cret", "hidden1", "hidden2"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
  // the lines are there, with the password masked
  EXPECT_NE(out.find("Parsing `https://joe:***@api.example:8443/v1'"), std::string::npos) << out;
  EXPECT_NE(out.find("password `***'"), std::string::npos);
  EXPECT_NE(out.find("URL `joe:***@api.example:8443/v1' is not working correctly"),
            std::string::npos);
  EXPECT_NE(out.find("url `joe:***@api.example:8443/v1' is worth trying again"),
            std::string::npos);
  EXPECT_NE(out.find("URL `ann:***@a.example/' is not working correctly"), std::string::npos);
}

/* ---- perform: failover, rotation and the breaker --------------------- */

/* Records which endpoints were called; an endpoint fails while its host
 * is in `failing`. */
struct Recorder {
  std::vector<std::string> calls;
  std::map<std::string, bool> failing;
};

int record_op(url_t *endpoint, void *arg)
{
  auto *r = static_cast<Recorder *>(arg);
  std::string host = vbuf_notnull(&endpoint->host);
  r->calls.push_back(host);
  return r->failing[host] ? -1 : 0;
}

class UrlPerform : public ::testing::Test {
protected:
  int offset = 0;
  void advance(int secs)
  {
    offset += secs;
    set_time_offset(offset);
  }
  void TearDown() override { set_time_offset(0); }
};

TEST_F(UrlPerform, NullArgumentsGiveNull)
{
  UrlGuard g("a.example:1");
  Recorder r;
  EXPECT_EQ(url_perform(nullptr, record_op, &r), nullptr);
  EXPECT_EQ(url_perform(g.u, nullptr, &r), nullptr);
  EXPECT_TRUE(r.calls.empty());
}

TEST_F(UrlPerform, FailoverPrefersFirstAndRotationAlternates)
{
  UrlGuard fo("|a.example:1|b.example:2");
  Recorder r;
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(s(url_perform(fo.u, record_op, &r)->host), "a.example");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"a.example", "a.example", "a.example"}));

  UrlGuard rr("|a.example:1|b.example:2|c.example:3|RR");
  Recorder r2;
  for (int i = 0; i < 4; i++)
    ASSERT_NE(url_perform(rr.u, record_op, &r2), nullptr);
  EXPECT_EQ(r2.calls,
            (std::vector<std::string>{"a.example", "b.example", "c.example", "a.example"}));
}

TEST_F(UrlPerform, FailedAlternativeIsPausedAndSkipped)
{
  UrlGuard g("|a.example:1|b.example:2");
  Recorder r;
  r.failing["a.example"] = true;

  url_t *got = url_perform(g.u, record_op, &r);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(s(got->host), "b.example");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"a.example", "b.example"}));
  auto *a = static_cast<url_t *>(pbuf_getat(g.u->alternatives, 0));
  EXPECT_EQ(a->circuit_state, URL_CIRCUIT_OPEN);
  EXPECT_EQ(a->blocked_for, 20);

  // within the pause the failed endpoint is not even called
  r.calls.clear();
  r.failing["a.example"] = false;
  EXPECT_EQ(s(url_perform(g.u, record_op, &r)->host), "b.example");
  EXPECT_EQ(r.calls, (std::vector<std::string>{"b.example"}));

  // once the pause is over the preferred endpoint is back
  advance(21);
  r.calls.clear();
  EXPECT_EQ(s(url_perform(g.u, record_op, &r)->host), "a.example");
  EXPECT_EQ(a->circuit_state, URL_CIRCUIT_CLOSED);
  EXPECT_EQ(a->blocked_for, 10);
}

TEST_F(UrlPerform, AllPausedGivesNullWithoutCalls)
{
  UrlGuard g("|a.example:1|b.example:2|RR");
  Recorder r;
  r.failing["a.example"] = r.failing["b.example"] = true;
  EXPECT_EQ(url_perform(g.u, record_op, &r), nullptr);
  EXPECT_EQ(r.calls.size(), 2u);
  r.calls.clear();
  EXPECT_EQ(url_perform(g.u, record_op, &r), nullptr);
  EXPECT_TRUE(r.calls.empty());
}

TEST_F(UrlPerform, PauseDoublesToCapAndHalvesOnSuccess)
{
  UrlGuard g("single.example:5");
  Recorder r;
  r.failing["single.example"] = true;

  const int up[] = {20, 40, 80, 160, 300, 300};
  for (int expected : up) {
    EXPECT_EQ(url_perform(g.u, record_op, &r), nullptr);
    EXPECT_EQ(g.u->blocked_for, expected);
    EXPECT_EQ(g.u->circuit_state, URL_CIRCUIT_OPEN);
    EXPECT_NEAR(static_cast<double>(g.u->blocked_until),
                static_cast<double>(xgetsecs2(__func__) + expected), 1.0);
    // still paused one second before the end: no call
    size_t before = r.calls.size();
    advance(expected - 1);
    EXPECT_EQ(url_perform(g.u, record_op, &r), nullptr);
    EXPECT_EQ(r.calls.size(), before);
    advance(2);
  }

  r.failing["single.example"] = false;
  const int down[] = {150, 75, 37, 18, 9, 9};
  for (int expected : down) {
    EXPECT_EQ(url_perform(g.u, record_op, &r), g.u);
    EXPECT_EQ(g.u->blocked_for, expected);
    EXPECT_EQ(g.u->circuit_state, URL_CIRCUIT_CLOSED);
  }
}

TEST_F(UrlPerform, ThreeFailuresPauseEightySecondsAndSuccessHalves)
{
  UrlGuard g("x.example:1");
  Recorder r;
  r.failing["x.example"] = true;
  for (int i = 0; i < 3; i++) {
    url_perform(g.u, record_op, &r);
    advance(g.u->blocked_for + 1);
  }
  EXPECT_EQ(g.u->blocked_for, 80);
  r.failing["x.example"] = false;
  EXPECT_EQ(url_perform(g.u, record_op, &r), g.u);
  EXPECT_EQ(g.u->blocked_for, 40);
  EXPECT_EQ(g.u->circuit_state, URL_CIRCUIT_CLOSED);
}

} // namespace
