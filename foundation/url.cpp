/*
 * url.cpp - endpoint URLs with alternatives and a circuit breaker.
 *
 * Parsing is one left-to-right scan with a small state machine (host, port
 * or password, IPv6 literal, after the literal, alternatives). The same scan
 * also yields where the passwords sit in the text, so the masked form used
 * in log lines follows the parser exactly instead of guessing.
 *
 * Breaker: an endpoint that fails is paused for `blocked_for` seconds, which
 * doubles per failure up to 300 and halves per success while above 10. The
 * lock covers the breaker and the rotation index only, never the operation.
 */
#include "url.h"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "xlog.h"
#include "xtime.h"

namespace {

// Splits an endpoint text into offset spans in one scan, and both url_create and url_mask_text
// build on that scan, so the parser and the masking agree on what a password is. url_create copies
// the spans into a url_t and calls itself for each alternative, which its parent then owns.
// url_perform runs the caller's operation through url_perform_one, directly or over the
// alternatives in turn until one returns 0. Each url_t has its own lock: an endpoint's lock guards
// its breaker fields, the parent's guards the rotation index.
constexpr int URL_BLOCKED_INITIAL = 10;
constexpr int URL_BLOCKED_MAX = 300;

// The flag separates a piece that was found, even with length 0, from one that never appeared.
struct span_t {
  size_t off = 0;
  size_t len = 0;
  bool set = false;
};

/* What one scan of a text found; offsets are into the whole text. */
struct url_scan_t {
  int ssl = 0;
  const char *defport = nullptr;
  size_t rest = 0;               /* where the text after the scheme begins */
  span_t host, port, username, password;
  // A text such as "u:p1@v:p2@h" takes two passwords; `password` keeps only the last, so masking
  // needs this list to hide both.
  std::vector<span_t> passwords; /* every piece ever taken as a password */
  bool has_path = false;
  size_t path_off = 0;
  bool alternatives = false;
  std::vector<span_t> alts;
  bool rr = false;
  bool invalid = false;
};

bool has_prefix(std::string_view s, std::string_view prefix)
{
  if (s.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i])
      return false;
  return true;
}

// Text before a ':' can be a host or a user name, so it waits in `first` until the next '/', '@'
// or the end decides. For "u:pw@h:81/x" the '@' makes u the user name and pw the password, then
// the '/' makes h the host, 81 the port and "/x" the path.
void url_scan(std::string_view text, url_scan_t &sc)
{
  if (has_prefix(text, "http://")) {
    sc.defport = "80";
    sc.rest = 7;
  } else if (has_prefix(text, "https://")) {
    sc.defport = "443";
    sc.ssl = 1;
    sc.rest = 8;
  } else if (has_prefix(text, "mysql://")) {
    sc.defport = "3306";
    sc.rest = 8;
  }

  enum { A, B, C, D, E } state = A;
  size_t start = sc.rest;
  span_t first;
  // Captures `start` by reference, so a piece must be taken before `start` is moved past the
  // separator.
  auto piece = [&](size_t end) { return span_t{start, end - start, true}; };

  size_t i = sc.rest;
  for (; i < text.size(); i++) {
    char c = text[i];
    switch (state) {
    case A:
      if (c == '/') {
        sc.host = piece(i);
        sc.has_path = true;
        sc.path_off = i;
      } else if (c == ':') {
        first = piece(i);
        state = B;
        start = i + 1;
      } else if (c == '@') {
        sc.username = piece(i);
        start = i + 1;
      } else if (c == '[') {
        state = C;
        start = i + 1;
      } else if (c == '|') {
        sc.alternatives = true;
        state = E;
        start = i + 1;
      }
      break;
    // A further ':' has no meaning here, so "u:a:b@h" gives the password "a:b".
    case B:
      if (c == '/') {
        sc.host = first;
        sc.port = piece(i);
        sc.has_path = true;
        sc.path_off = i;
      } else if (c == '@') {
        sc.username = first;
        sc.password = piece(i);
        sc.passwords.push_back(sc.password);
        state = A;
        start = i + 1;
      }
      break;
    // Colons inside the brackets are skipped, which keeps an address such as "::1" in one piece;
    // the brackets themselves are left out of the host.
    case C:
      if (c == ']') {
        first = piece(i);
        state = D;
        start = i + 1;
      }
      break;
    case D:
      if (c != ':') {
        sc.invalid = true;
        return;
      }
      state = B;
      start = i + 1;
      break;
    // Only '|' is looked at here, so slashes, colons and user data stay inside their piece and are
    // parsed later, when the piece is scanned on its own.
    case E:
      if (c == '|') {
        sc.alts.push_back(piece(i));
        start = i + 1;
      }
      break;
    }
    // The first '/' outside the alternatives ends the scan; a later '@' or '|' belongs to the
    // path.
    if (sc.has_path)
      return;
  }

  // With nothing after the last separator no piece is stored, so "|a|b|" gives two alternatives
  // and no empty third one.
  if (start >= text.size())
    return;
  span_t last = piece(text.size());
  switch (state) {
  case A:
    sc.host = last;
    break;
  case B:
    sc.host = first;
    sc.port = last;
    break;
  case E:
    // Only a last piece that is exactly "RR", in capitals, switches on rotation; in any other
    // position it is stored as an alternative.
    if (text.substr(last.off, last.len) == "RR")
      sc.rr = true;
    else
      sc.alts.push_back(last);
    break;
  default:
    break;
  }
}

/* Collects the spans of every password in text, alternatives included. */
void url_password_spans(std::string_view text, size_t base, std::vector<span_t> &out)
{
  url_scan_t sc;
  url_scan(text, sc);
  for (const auto &p : sc.passwords)
    out.push_back(span_t{base + p.off, p.len, true});
  // Offsets found in a piece count from that piece, so `base` shifts them back to the whole text.
  // A piece contains no '|', which ends the recursion after one level.
  for (const auto &a : sc.alts)
    url_password_spans(text.substr(a.off, a.len), base + a.off, out);
}

std::string_view span_text(std::string_view text, const span_t &sp)
{
  return sp.set ? text.substr(sp.off, sp.len) : std::string_view();
}

void append_sv(vbuf_t *buf, std::string_view sv)
{
  if (!sv.empty())
    vbuf_append2(buf, sv.data(), static_cast<int>(sv.size()));
}

void url_free_element(void *p)
{
  url_free(static_cast<url_t *>(p));
}

std::string masked(const char *text)
{
  vbuf_t out;
  vbuf_init0(&out);
  url_mask_text(text, &out);
  std::string s(vbuf_notnull(&out));
  vbuf_freeptr(&out);
  return s;
}

/* One endpoint: -1 without calling op while it is paused, else op's result,
 * with the breaker moved according to it. */
int url_perform_one(url_t *url, url_operation_t op, void *arg)
{
  mutex_lock(url->lock);
  bool usable = url->circuit_state == URL_CIRCUIT_CLOSED;
  // The state stays open during the retry; only a result of 0 closes it, so another caller
  // arriving after the pause may try the endpoint as well.
  if (!usable && url->blocked_until < xgetsecs2(__func__)) {
    usable = true;
    xlog(XF_GENERAL + XL_DEBUG, "%s: url `%s' is worth trying again\n", __func__,
         masked(vbuf_notnull(&url->url)).c_str());
  }
  mutex_unlock(url->lock);
  if (!usable)
    return -1;

  // The operation runs unlocked, so a slow endpoint does not hold up other threads, and op must
  // cope with being run on the same url at the same time.
  int rc = op(url, arg);

  mutex_lock(url->lock);
  if (rc != 0) {
    // Doubling comes before the pause is set, so from the initial 10 the failures in a row pause
    // for 20, 40, 80, 160 and then 300 seconds.
    url->blocked_for *= 2;
    if (url->blocked_for > URL_BLOCKED_MAX)
      url->blocked_for = URL_BLOCKED_MAX;
    url->blocked_until = xgetsecs2(__func__) + url->blocked_for;
    url->circuit_state = URL_CIRCUIT_OPEN;
    // Copied under the lock, because another thread may change blocked_for before the message is
    // built.
    int secs = url->blocked_for;
    mutex_unlock(url->lock);

    vbuf_t text;
    vbuf_init0(&text);
    vbuf_append(&text, "URL `");
    url_mask_text(vbuf_notnull(&url->url), &text);
    vbuf_append(&text, "' is not working correctly, paused for ");
    vbuf_appendint(&text, secs);
    vbuf_append(&text, " seconds");
    periodic_entry(nullptr, XF_GENERAL + XL_WARNING, &text);
    vbuf_freeptr(&text);
    return rc;
  }
  // Integer halving takes 300 down through 150, 75, 37 and 18 to 9, where it stays.
  if (url->blocked_for > URL_BLOCKED_INITIAL)
    url->blocked_for /= 2;
  url->circuit_state = URL_CIRCUIT_CLOSED;
  mutex_unlock(url->lock);
  return 0;
}

} // namespace

// Appends to whatever out already holds and returns its total length. "u:pw@h/x" becomes
// "u:***@h/x", while an empty password gets no stars.
int url_mask_text(const char *text, vbuf_t *out)
{
  if (!out)
    return 0;
  if (!text)
    return vbuf_length(out);
  std::string_view sv(text);
  std::vector<span_t> spans;
  url_password_spans(sv, 0, spans);
  size_t pos = 0;
  for (const auto &sp : spans) {
    // Spans come in text order; one that starts before the copied part ends is skipped, which also
    // keeps the length below from going negative, a value vbuf_append2 would take as "use strlen".
    if (sp.off < pos)
      continue;
    vbuf_append2(out, sv.data() + pos, static_cast<int>(sp.off - pos));
    if (sp.len > 0)
      vbuf_append(out, "***");
    pos = sp.off + sp.len;
  }
  return vbuf_append2(out, sv.data() + pos, static_cast<int>(sv.size() - pos));
}

const char *url_password_mask(const url_t *url)
{
  return url && vbuf_length(&url->password) > 0 ? "***" : "";
}

url_t *url_create(const char *text)
{
  if (!text)
    return nullptr;
  xlog(XF_GENERAL + XL_DEBUG, "%s: Parsing `%s'\n", __func__, masked(text).c_str());

  std::string_view sv(text);
  url_scan_t sc;
  url_scan(sv, sc);
  if (sc.invalid)
    return nullptr;

  auto *url = static_cast<url_t *>(kjo_calloc(1, sizeof(url_t)));
  vbuf_init0(&url->url);
  vbuf_init0(&url->host);
  vbuf_init0(&url->port);
  vbuf_init0(&url->path);
  vbuf_init0(&url->username);
  vbuf_init0(&url->password);
  url->lock = mutex_create2(__func__);
  url->blocked_for = URL_BLOCKED_INITIAL;
  url->circuit_state = URL_CIRCUIT_CLOSED;
  url->ssl = sc.ssl;

  // Holds the text without its scheme but with its credentials, so it has to pass through the
  // masking before it is logged.
  vbuf_append(&url->url, text + sc.rest);
  append_sv(&url->username, span_text(sv, sc.username));
  append_sv(&url->password, span_text(sv, sc.password));
  if (sc.has_path)
    vbuf_append(&url->path, text + sc.path_off);
  if (vbuf_length(&url->path) == 0)
    vbuf_append(&url->path, "/");

  url_t *first = nullptr;
  if (sc.alternatives) {
    url->alternatives = pbuf_create(4, 4, url_free_element);
    for (const auto &a : sc.alts) {
      // The view is not NUL-terminated at the end of the piece, so the recursive call needs a
      // copy.
      std::string piece(sv.substr(a.off, a.len));
      // A piece that cannot be parsed is left out, and the next good one takes its place in the
      // list.
      if (url_t *alt = url_create(piece.c_str()))
        pbuf_append(url->alternatives, alt);
    }
    if (sc.rr)
      url->flags |= URL_FLAG_ROUNDROBIN;
    first = static_cast<url_t *>(pbuf_getat(url->alternatives, 0));
  }
  // Host and port mirror the first usable alternative; the other fields still come from the outer
  // text.
  if (first) {
    vbuf_appendbuf(&url->host, &first->host);
    vbuf_appendbuf(&url->port, &first->port);
  } else {
    append_sv(&url->host, span_text(sv, sc.host));
    if (sc.port.set)
      append_sv(&url->port, span_text(sv, sc.port));
    else if (sc.defport)
      vbuf_append(&url->port, sc.defport);
  }

  if (url->alternatives) {
    xlog(XF_GENERAL + XL_DEBUG2,
         "%s: got host `%s', port %s, username `%s', password `%s', path `%s', %d alternatives\n",
         __func__, vbuf_notnull(&url->host), vbuf_notnull(&url->port),
         vbuf_notnull(&url->username), url_password_mask(url), vbuf_notnull(&url->path),
         pbuf_size(url->alternatives));
  } else {
    xlog(XF_GENERAL + XL_DEBUG2,
         "%s: got host `%s', port %s, username `%s', password `%s', path `%s'\n", __func__,
         vbuf_notnull(&url->host), vbuf_notnull(&url->port), vbuf_notnull(&url->username),
         url_password_mask(url), vbuf_notnull(&url->path));
  }
  return url;
}

void url_free(url_t *url)
{
  if (!url)
    return;
  vbuf_freeptr(&url->url);
  vbuf_freeptr(&url->host);
  vbuf_freeptr(&url->port);
  vbuf_freeptr(&url->path);
  vbuf_freeptr(&url->username);
  vbuf_freeptr(&url->password);
  pbuf_free(url->alternatives);
  mutex_destroy(url->lock);
  kjo_free(url);
}

// Returns the url that answered, or NULL. With alternatives the result is one of the list's
// elements, still owned by url, so the caller must not free it.
url_t *url_perform(url_t *url, url_operation_t op, void *arg)
{
  if (!url || !op)
    return nullptr;
  if (!url->alternatives)
    return url_perform_one(url, op, arg) == 0 ? url : nullptr;

  int n = pbuf_size(url->alternatives);
  if (n <= 0)
    return nullptr;
  mutex_lock(url->lock);
  int first = url->next_alternative;
  mutex_unlock(url->lock);
  if (first < 0 || first >= n)
    first = 0;

  for (int i = 0; i < n; i++) {
    // With three alternatives and a start of 2 the order is 2, 0, 1; if 0 answers, a round-robin
    // list starts at 1 next time.
    int ix = (first + i) % n;
    auto *alt = static_cast<url_t *>(pbuf_getat(url->alternatives, ix));
    if (!alt || url_perform_one(alt, op, arg) != 0)
      continue;
    // Without the flag the index keeps the 0 from kjo_calloc, so each call prefers the first
    // alternative and uses the others as fallbacks.
    if (url->flags & URL_FLAG_ROUNDROBIN) {
      mutex_lock(url->lock);
      url->next_alternative = (ix + 1) % n;
      mutex_unlock(url->lock);
    }
    return alt;
  }
  return nullptr;
}
