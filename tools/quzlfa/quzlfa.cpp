/*
 * quzlfa.cpp - the PDU log latency analyser.
 *
 * One pass over the PDU logs pairs every request with its response by
 * transaction number within one connector instance: a request waits in
 * its session's list of its direction until a response of the other
 * direction with the same trn takes it. A request the gateway read is
 * answered by a response it wrote, so the pair counts as incoming; a
 * request it wrote and a response it read count as outgoing. Sessions live
 * across files (a session may span a rotation) and end at a disconnect
 * line or at the end of the input, when their statistics and models are
 * reported and merged into their connector's.
 *
 * Everything is written to standard output; the analyser keeps going
 * over lines it cannot use. A log that is not there, or a log directory
 * without logs, is an error (status QUZLFA_EXIT_FAILED, the reason on
 * standard error), checked before anything is read. With --summary only
 * the connectors' totals are printed: a log of a million roundtrips
 * prints a line per roundtrip, which would bury them.
 */
#include "quzlfa.h"

#include "pdulog.h"
#include "vbuftype.h"
#include "xlog.h"
#include "xtime.h"

#include <dirent.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *direction_word(int d)
{
  return d == DIRECTION_OUTGOING ? "outgoing" : "incoming";
}

// The matcher hands out ranges inside the line, without a terminator; anything a record keeps has
// to be copied this way. The caller owns the copy.
char *dup_range(const char *p, size_t n)
{
  auto *s = static_cast<char *>(kjo_malloc(n + 1));
  if (s == nullptr)
    return nullptr;
  memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

bool range_is(const char *p, size_t n, const char *text)
{
  // Lengths are compared first, so a prefix does not match: the range "trn" equals "trn" but not
  // "trn2". A null text matches nothing.
  return text != nullptr && strlen(text) == n && memcmp(p, text, n) == 0;
}

// A decimal number filling the whole range, else defval.
int range_int(const char *p, size_t n, int defval)
{
  // strtol needs a terminated string, hence the copy. "42" gives 42; "42x", an empty range and
  // 2147483648 give defval.
  std::string s(p, n);
  char *end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || errno != 0 || v < -2147483647L - 1 || v > 2147483647L)
    return defval;
  return static_cast<int>(v);
}

void release_pdu(void *element)
{
  pdu_free(static_cast<pdu_t *>(element));
}

// Freeing the two waiting lists also frees the requests still in them, through release_pdu.
// Nothing is reported or merged here; session_close does that before it lets the session go.
void session_free(void *element)
{
  auto *s = static_cast<session_t *>(element);
  if (s == nullptr)
    return;
  pbuf_free(s->stats);
  pbuf_free(s->unmatched_pdus_outgoing);
  pbuf_free(s->unmatched_pdus_incoming);
  kjo_free(s);
}

void connector_free(void *element)
{
  auto *c = static_cast<lfa_connector_t *>(element);
  if (c == nullptr)
    return;
  pbuf_free(c->sessions);
  pbuf_free(c->stats);
  kjo_free(c->name);
  kjo_free(c);
}

// Looks the name up and creates the connector on its first appearance, so one record gathers the
// lines of this name from all files read.
lfa_connector_t *find_connector(quz_t *q, const char *name, size_t len)
{
  for (int i = 0; i < pbuf_size(q->connectors); i++) {
    auto *c = static_cast<lfa_connector_t *>(pbuf_getat(q->connectors, i));
    if (c != nullptr && range_is(name, len, c->name))
      return c;
  }
  auto *c = static_cast<lfa_connector_t *>(kjo_calloc(1, sizeof(lfa_connector_t)));
  if (c == nullptr)
    return nullptr;
  c->name = dup_range(name, len);
  c->stats = keyed_list_create();
  c->sessions = pbuf_create(8, 8, session_free);
  smooth_init(&c->smooth[DIRECTION_OUTGOING], 1e-4);
  smooth_init(&c->smooth[DIRECTION_INCOMING], 1e-4);
  pbuf_insert(q->connectors, c); // newest first
  return c;
}

session_t *find_session(lfa_connector_t *c, int instance)
{
  // The instance number is the index into the list, which is why quz_parse_line limits it before
  // coming here. After session_close has cleared a slot, the next line of that instance starts a
  // fresh session.
  auto *s = static_cast<session_t *>(pbuf_getat(c->sessions, instance));
  if (s != nullptr)
    return s;
  s = static_cast<session_t *>(kjo_calloc(1, sizeof(session_t)));
  if (s == nullptr)
    return nullptr;
  // Back pointer without ownership: the connector owns its sessions, and session_update_pdu uses
  // it to feed the connector's models.
  s->connector = c;
  s->instance = instance;
  s->stats = keyed_list_create();
  smooth_init(&s->smooth[DIRECTION_OUTGOING], 0.01);
  smooth_init(&s->smooth[DIRECTION_INCOMING], 0.01);
  s->unmatched_pdus_outgoing = pbuf_create(8, 8, release_pdu);
  s->unmatched_pdus_incoming = pbuf_create(8, 8, release_pdu);
  pbuf_putat(c->sessions, instance, s);
  return s;
}

// The fields of one line, read into the line's record.
struct field_reader {
  quz_t *q;
  pdu_t *pdu;
};

// Called for the fields of a line. A trn that is no number becomes -1, the mark for "none", and
// session_update_pdu then drops the record.
int read_field(const char *key, size_t keylen, const char *value, size_t valuelen, void *arg)
{
  auto *r = static_cast<field_reader *>(arg);
  pdu_t *pdu = r->pdu;
  if (range_is(key, keylen, "trn"))
    pdu->trn = range_int(value, valuelen, -1);
  else if (range_is(key, keylen, "ESMCLASS"))
    pdu->esm_class = range_int(value, valuelen, 0);
  else if (range_is(key, keylen, "DATACODING"))
    pdu->data_coding = range_int(value, valuelen, 0);
  else if (range_is(key, keylen, "REGISTEREDDELIVERY"))
    pdu->registered_delivery = range_int(value, valuelen, 0);
  // "status" is read by the writer's grammar but tells nothing about latency.
  if (r->q->filter_key[0] != '\0' && range_is(key, keylen, r->q->filter_key)) {
    // A field that occurs twice in a line replaces its earlier value, so the old copy is freed
    // first.
    kjo_free(pdu->filter_value);
    pdu->filter_value = dup_range(value, valuelen);
  } else if (r->q->split_key[0] != '\0' && range_is(key, keylen, r->q->split_key)) {
    kjo_free(pdu->split_value);
    pdu->split_value = dup_range(value, valuelen);
  }
  return 0;
}

void parse_time(const char *p, size_t n, pdu_t *pdu)
{
  std::string stamp(p, n);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, us = 0;
  // %*c swallows whatever character stands before the microseconds and is not counted, so a full
  // match gives 7. "2024-03-05 10:20:30.000250" ends with s = 30 and us = 250.
  int got = sscanf(stamp.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%*c%6d", &y, &mo, &d, &h, &mi, &s, &us);
  time_t secs = 0;
  if (got == 7) {
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 lets mktime find out whether daylight saving time applied at that local time.
    tm.tm_isdst = -1;
    secs = mktime(&tm);
    if (secs == static_cast<time_t>(-1))
      secs = 0;
  } else {
    // A stamp that does not parse completely becomes time 0 without microseconds, so no half-read
    // time enters the record.
    us = 0;
  }
  localtime_r(&secs, &pdu->tm);
  pdu->tv.tv_sec = secs;
  pdu->tv.tv_usec = us;
}

// Removes and frees the waiting requests of one trn.
int same_trn(void *element, void *arg)
{
  return static_cast<pdu_t *>(element)->trn == *static_cast<int *>(arg);
}

// The line's local date and time as "YYYY-MM-DD_hh:mm:ss".
void print_when(const pdu_t *pdu)
{
  fprintf(lfa_stream(), "%4d-%02d-%02d_%02d:%02d:%02d", pdu->tm.tm_year + 1900, pdu->tm.tm_mon + 1, pdu->tm.tm_mday,
         pdu->tm.tm_hour, pdu->tm.tm_min, pdu->tm.tm_sec);
}

// The slow-period check on an instance model after a paired roundtrip:
// the medium stage (3) against the slow one (5).
void check_slow(smooth_t *m, int *flag, int d, const pdu_t *response)
{
  // Two thresholds keep the report from flickering. With a slow median of 100, a medium one of 250
  // starts a slow period with quota 2.50; at 120 the period continues, and it ends once the medium
  // median falls below the slow one. The test a > 0 also keeps the quota's divisor from being
  // zero.
  double a = m->median[5].current;
  double b = m->median[3].current;
  if (!*flag && a > 0 && b > 2 * a) {
    fprintf(lfa_stream(), "%s: slow %s at ", "session_update_pdu", direction_word(d));
    print_when(response);
    fprintf(lfa_stream(), " with median quota %.2f\n", b / a);
    *flag = 1;
  }
  if (*flag && a > b) {
    int stable = smooth_stable(m);
    fprintf(lfa_stream(), "%s: slow no more - ok at ", "session_update_pdu");
    print_when(response);
    fprintf(lfa_stream(), ", stable says %s\n", stable ? "yes" : "no");
    *flag = 0;
  }
}

} // namespace

void pdu_free(pdu_t *pdu)
{
  if (pdu == nullptr)
    return;
  kjo_free(pdu->opname);
  kjo_free(pdu->split_value);
  kjo_free(pdu->filter_value);
  kjo_free(pdu);
}

quz_t *quz_create(void)
{
  auto *q = static_cast<quz_t *>(kjo_calloc(1, sizeof(quz_t)));
  if (q == nullptr)
    return nullptr;
  // The strings set below are allocated even when no option is given, so that the parser can
  // compare them without null checks and the option code can free and replace them.
  q->tolerance = 1.0;
  q->connectors = pbuf_create(4, 8, connector_free);
  q->split_key = xstrdup("");
  q->filter_key = xstrdup("");
  q->filter_value = xstrdup("");
  return q;
}

void quz_free(quz_t *q)
{
  if (q == nullptr)
    return;
  // One call releases the whole tree: connectors free their sessions, and sessions their waiting
  // requests.
  pbuf_free(q->connectors);
  kjo_free(q->split_key);
  kjo_free(q->filter_key);
  kjo_free(q->filter_value);
  kjo_free(q);
}

// Turns one line into a record the caller owns, and finds its session. Null means the line is of
// no use, and *session is then null as well. The session is looked up before the later checks, so
// even a line dropped afterwards may have created its connector and session.
pdu_t *quz_parse_line(quz_t *q, const char *text, size_t len, session_t **session)
{
  *session = nullptr;
  pdu_line_t m;
  int rc = pdu_line_match(text, len, &m);
  if (rc <= 0)
    return nullptr;
  const char *p = nullptr;
  size_t n = 0;
  pdu_line_group(&m, PDU_G_INSTANCE, &p, &n);
  // A number that cannot be read becomes -1 and is refused together with those above the limit.
  int instance = range_int(p, n, -1);
  if (instance < 0 || instance > QUZLFA_MAX_INSTANCE) {
    fprintf(stderr, "quzlfa: instance number %.*s out of range (at most %d), line skipped\n",
            static_cast<int>(n), p, QUZLFA_MAX_INSTANCE);
    return nullptr;
  }

  auto *pdu = static_cast<pdu_t *>(kjo_calloc(1, sizeof(pdu_t)));
  if (pdu == nullptr)
    return nullptr;
  // Zero could be a real transaction number, so the zeroed field must be set to -1 to mean that
  // the line had none.
  pdu->trn = -1;
  pdu_line_group(&m, PDU_G_TIME, &p, &n);
  parse_time(p, n, pdu);

  pdu_line_group(&m, PDU_G_CONNECTOR, &p, &n);
  lfa_connector_t *c = find_connector(q, p, n);
  session_t *s = c != nullptr ? find_session(c, instance) : nullptr;
  if (s == nullptr) {
    pdu_free(pdu);
    return nullptr;
  }

  // The kind of line follows from which group took part in the match. Connection and disconnect
  // lines are recognised first; what remains is a PDU that was written or read.
  if (pdu_line_group(&m, PDU_G_CONN_HOST, nullptr, nullptr))
    pdu->pdutype = CONNECT_OUT;
  else if (pdu_line_group(&m, PDU_G_IN_ADDR, nullptr, nullptr))
    pdu->pdutype = CONNECT_IN;
  else if (pdu_line_group(&m, PDU_G_DISC_REST, nullptr, nullptr))
    pdu->pdutype = DISCONNECT;
  else
    pdu->pdutype = pdu_line_group_is(&m, PDU_G_RW, "Write") ? WRITE_OP : READ_OP;

  if (pdu_line_group(&m, PDU_G_OPNAME, &p, &n)) {
    // Comparing 12 characters also catches ENQUIRE_LINK_RESP. Both halves of the keep-alive
    // exchange are dropped, so they neither wait for a partner nor count as roundtrips.
    if (n >= 12 && memcmp(p, "ENQUIRE_LINK", 12) == 0) {
      pdu_free(pdu);
      return nullptr;
    }
    pdu->opname = dup_range(p, n);
    // SUBMIT_SM is taken as a request and SUBMIT_SM_RESP as a reply; the pairing depends on this
    // flag.
    pdu->isreply = strstr(pdu->opname, "_RESP") != nullptr;
    // Splitting by operation takes its value from the name, not from a field. Pairs are later
    // counted under the request's value, so the _RESP form does not open a key of its own.
    if (strcmp(q->split_key, "op") == 0)
      pdu->split_value = xstrdup(pdu->opname);
  }

  if (pdu_line_group(&m, PDU_G_FIELDS, &p, &n) && n > 0) {
    field_reader r{q, pdu};
    // A pattern error is logged but does not discard the line; the record goes on with the fields
    // read until then.
    if (pdu_fields_foreach(p, n, read_field, &r) < 0) {
      const pdu_pattern_error_t *e = pdu_pattern_error();
      xlog(XL_ERROR, "%s: regexp errorpos %ld: `%s'\n", "quz_parse_line", e != nullptr ? e->offset : 0L,
           e != nullptr ? e->text : "");
    }
    // The filter is applied to requests alone, and only if they carry the field. Responses pass:
    // one whose request was filtered out finds no partner in session_update_pdu and is dropped
    // there.
    bool keep = pdu->isreply || q->filter_key[0] == '\0' || pdu->filter_value == nullptr ||
                strcmp(pdu->filter_value, q->filter_value) == 0;
    if (!keep) {
      pdu_free(pdu);
      return nullptr;
    }
  }
  *session = s;
  return pdu;
}

// Takes over the record: each branch frees it or hands it to session_update_pdu. After a
// disconnect the session is freed too, so the caller must not use s again.
void quz_handle_pdu(quz_t *q, session_t *s, pdu_t *pdu)
{
  switch (pdu->pdutype) {
  case DISCONNECT:
    pdu_free(pdu);
    session_close(q, s);
    break;
  case READ_OP:
    // The direction names the pair that a response on such a line completes: a response that was
    // read answers a request that was written, which makes the pair outgoing.
    session_update_pdu(q, s, pdu, DIRECTION_OUTGOING);
    break;
  case WRITE_OP:
    session_update_pdu(q, s, pdu, DIRECTION_INCOMING);
    break;
  default: // connection lines tell nothing about latency
    pdu_free(pdu);
    break;
  }
}

void session_update_pdu(quz_t *q, session_t *s, pdu_t *pdu, int d)
{
  // Without a transaction number there is nothing to pair by.
  if (pdu->trn == -1) {
    pdu_free(pdu);
    return;
  }
  // Requests wait in the list of their own line's direction and responses search the opposite one.
  // A request that was read waits in the outgoing list; its response was written, arrives with
  // DIRECTION_INCOMING, looks there and is counted as incoming.
  pbuf_t *mine = d == DIRECTION_OUTGOING ? s->unmatched_pdus_outgoing : s->unmatched_pdus_incoming;
  pbuf_t *other = d == DIRECTION_OUTGOING ? s->unmatched_pdus_incoming : s->unmatched_pdus_outgoing;
  if (!pdu->isreply) {
    // A request logged again before its response replaces the earlier one.
    pbuf_removebyfunc(mine, same_trn, &pdu->trn);
    // From here the list owns the record, until a response takes it out or the list is cleared.
    pbuf_append(mine, pdu);
    return;
  }
  pdu_t *req = nullptr;
  for (int i = 0; i < pbuf_size(other); i++) {
    auto *w = static_cast<pdu_t *>(pbuf_getat(other, i));
    if (w != nullptr && w->trn == pdu->trn) {
      req = w;
      break;
    }
  }
  // The request may lie before the start of the logs or have been filtered out; a response alone
  // has no latency.
  if (req == nullptr) {
    pdu_free(pdu);
    return;
  }
  // The request leaves the list without being freed, because its time and split value are needed
  // below; it is released by hand at the end.
  pbuf_remove2(other, req, PBUF_NOFREE);
  // Latency in microseconds, with a negative second term allowed: from 10.900000 to 12.100000 it
  // is 2 * 1000000 + (100000 - 900000) = 1200000. The cast makes the product 64 bits wide.
  int64_t x = (static_cast<int64_t>(pdu->tv.tv_sec) - req->tv.tv_sec) * 1000000 +
              (static_cast<int64_t>(pdu->tv.tv_usec) - req->tv.tv_usec);
  // A bind response marks a new start of the session, so requests left from before are discarded;
  // otherwise a reused number could pair with one of them. The bind's own request is already out
  // of the list and survives.
  if (pdu->opname != nullptr && strncmp(pdu->opname, "BIND", 4) == 0) {
    pbuf_clear(s->unmatched_pdus_outgoing);
    pbuf_clear(s->unmatched_pdus_incoming);
  }
  // The request's value chooses the statistics, since a response need not carry the field.
  keyed_stats_t *ks = keyed_list_get(s->stats, req->split_value);
  statistics_t *st = ks == nullptr ? nullptr
                     : d == DIRECTION_OUTGOING ? &ks->stats_outgoing
                                               : &ks->stats_incoming;
  if (x < 0) {
    // The clocks of the lines disagree; such a pair has no latency.
    if (st != nullptr)
      st->n_negative++;
    pdu_free(req);
    pdu_free(pdu);
    return;
  }

  // Each roundtrip feeds two models, the session's and the connector's; the medians printed below
  // and the slow check use the session's.
  smooth_update(&s->smooth[d], x, req, pdu, 1);
  smooth_update(&s->connector->smooth[d], x, req, pdu, 0);
  const median_t *md = s->smooth[d].median;
  fprintf(lfa_stream(), "%s: at ", "session_update_pdu");
  print_when(pdu);
  fprintf(lfa_stream(), " trn %d x_n %lld medians %.0f %.0f %.0f %.0f %.0f %.0f\n", pdu->trn, static_cast<long long>(x),
         md[0].current, md[1].current, md[2].current, md[3].current, md[4].current, md[5].current);
  check_slow(&s->smooth[d], &s->notified_slow[d], d, pdu);

  // On a change of day the figures so far are reported and merged before the current roundtrip is
  // added, so it counts after the cut. A new session starts with 0, which is no day of the month,
  // so its first roundtrip passes through here too.
  if (pdu->tm.tm_mday != s->last_summary_at) {
    fprintf(lfa_stream(), "%s: stats before %4d-%02d-%02d\n", "session_update_pdu", pdu->tm.tm_year + 1900,
           pdu->tm.tm_mon + 1, pdu->tm.tm_mday);
    keyed_list_report_latency(s->stats, s->connector->name, 0);
    keyed_list_merge(s->connector->stats, s->stats, 1);
    s->last_summary_at = pdu->tm.tm_mday;
  }
  statistics_roundtrip(st, x, pdu, q->tolerance, direction_word(d),
                       req->split_value != nullptr ? req->split_value : "");
  pdu_free(req);
  pdu_free(pdu);
}

// Ends a session in a fixed order: flush and report the statistics, report the models, merge into
// the connector, and last clear the slot, which frees s. Merging later would read freed memory.
void session_close(quz_t *q, session_t *s)
{
  lfa_connector_t *c = s->connector;
  fprintf(lfa_stream(), "%s: connector %s instance %d\n", "session_close", c->name, s->instance);
  pbuf_sort(s->stats, [](const void *a, const void *b) {
    // The list holds pointers, so the comparison receives pointers to them and has to dereference
    // once to reach the value.
    return strcmp((*static_cast<keyed_stats_t *const *>(a))->value,
                  (*static_cast<keyed_stats_t *const *>(b))->value);
  });
  int values = pbuf_size(s->stats);
  for (int i = 0; i < values; i++) {
    auto *ks = static_cast<keyed_stats_t *>(pbuf_getat(s->stats, i));
    if (ks == nullptr)
      continue;
    // With a single value the heading would tell nothing, so it is printed only when the
    // statistics are split.
    if (values > 1)
      fprintf(lfa_stream(), "%s: key value `%s'\n", "session_close", ks->value);
    // The open bucket has to be flushed before the report, so that the last roundtrips are
    // included in it.
    statistics_flush_bucket(&ks->stats_incoming, q->tolerance, "incoming", ks->value);
    statistics_report_latency(&ks->stats_incoming, "incoming", nullptr, 0);
    statistics_flush_bucket(&ks->stats_outgoing, q->tolerance, "outgoing", ks->value);
    statistics_report_latency(&ks->stats_outgoing, "outgoing", nullptr, 0);
  }
  smooth_report(&s->smooth[DIRECTION_OUTGOING], "outgoing");
  smooth_report(&s->smooth[DIRECTION_INCOMING], "incoming");
  keyed_list_merge(c->stats, s->stats, 1);
  int instance = s->instance;
  fprintf(lfa_stream(), "%s: connector `%s' clears instance %d\n", "session_close", c->name, instance);
  pbuf_clearat(c->sessions, instance); // frees the session and its waiting lines
}

void quz_close_sessions(quz_t *q)
{
  fprintf(lfa_stream(), "%s: closing sessions on %d connectors\n", "quz_close_sessions", pbuf_size(q->connectors));
  for (int i = 0; i < pbuf_size(q->connectors); i++) {
    auto *c = static_cast<lfa_connector_t *>(pbuf_getat(q->connectors, i));
    if (c == nullptr)
      continue;
    for (int k = 0; k < pbuf_size(c->sessions); k++) {
      auto *s = static_cast<session_t *>(pbuf_getat(c->sessions, k));
      // Slots are null for instance numbers that never occurred and for sessions that a disconnect
      // line already ended.
      if (s != nullptr)
        session_close(q, s);
    }
    // The connector's models collect from all its sessions, so they are reported once, after the
    // last of them is closed.
    smooth_report(&c->smooth[DIRECTION_OUTGOING], "total outgoing");
    smooth_report(&c->smooth[DIRECTION_INCOMING], "total incoming");
  }
}

// Reads just the merged statistics, so it has to run after quz_close_sessions; a session still
// open would be absent from the totals.
void quz_report_connectors(quz_t *q)
{
  for (int i = 0; i < pbuf_size(q->connectors); i++) {
    auto *c = static_cast<lfa_connector_t *>(pbuf_getat(q->connectors, i));
    if (c == nullptr)
      continue;
    fprintf(lfa_stream(), "%s: Total stats for connector `%s'\n", "quz_report_connectors", c->name);
    keyed_list_report_latency(c->stats, c->name, 1);
  }
}

/* ---- input ---- */

namespace {

void release_logfile(void *element)
{
  logfile_free(static_cast<logfile_t *>(element));
}

void process_file(quz_t *q, logfile_t *lf)
{
  fprintf(lfa_stream(), "%s: %s\n", "process_file", vbuf_notnull(&lf->name));
  // With a broken pattern no line could be matched, so the file is skipped with a logged reason.
  if (pdu_pattern_error() != nullptr) {
    const pdu_pattern_error_t *e = pdu_pattern_error();
    xlog(XL_ERROR, "%s: regexp errorpos %ld: `%s'\n", "process_file", e->offset, e->text);
    return;
  }
  vbuf_t line;
  vbuf_init0(&line);
  // One buffer serves all lines. This works because a record copies the texts it keeps and holds
  // no pointer into the line.
  while (logfile_readline(lf, &line) == 0) {
    session_t *s = nullptr;
    pdu_t *pdu = quz_parse_line(q, vbuf_notnull(&line), static_cast<size_t>(vbuf_length(&line)), &s);
    if (pdu != nullptr)
      quz_handle_pdu(q, s, pdu);
  }
  vbuf_freeptr(&line);
}

// Every "pdu.<connector>" of the log directory, read with its rotations:
// false, told on standard error, when the directory cannot be read or
// holds no PDU log.
bool scan_logdir(const std::string &logdir, pbuf_t *logs)
{
  DIR *dir = opendir(logdir.c_str());
  if (dir == nullptr) {
    fprintf(stderr, "quzlfa: can not open directory `%s': %s\n", logdir.c_str(), strerror(errno));
    return false;
  }
  int before = pbuf_size(logs);
  while (struct dirent *de = readdir(dir)) {
    const char *name = de->d_name;
    // A further dot marks a rotation: pdu.alpha is taken, pdu.alpha.1 is not, since its base entry
    // brings the rotations along. A bare "pdu." has no connector name and is left out.
    if (strncmp(name, "pdu.", 4) == 0 && strlen(name) > 4 && strchr(name + 4, '.') == nullptr)
      pbuf_append(logs, logfile_create((logdir + "/" + name).c_str(), 9));
  }
  closedir(dir);
  // Compared with the size at the start, so that only logs found by this scan count as success.
  if (pbuf_size(logs) > before)
    return true;
  fprintf(stderr, "quzlfa: no PDU logs (pdu.*) in `%s'\n", logdir.c_str());
  return false;
}

// The connector's base file, then .1, .2, ... while they can be opened;
// each read on its own. false, told on standard error, when the connector
// has no log there.
bool add_connector_files(const std::string &logdir, const char *connector, pbuf_t *logs)
{
  std::string base = logdir + "/pdu." + connector;
  // Only the base file is required. The first missing rotation ends the search: with .1 and .3
  // present but no .2, the base and .1 are read.
  for (int gen = 0;; gen++) {
    std::string name = gen == 0 ? base : base + "." + std::to_string(gen);
    if (access(name.c_str(), R_OK) != 0) {
      if (gen > 0)
        return true;
      fprintf(stderr, "quzlfa: no PDU log for connector `%s': can not read `%s': %s\n", connector, name.c_str(),
              strerror(errno));
      return false;
    }
    pbuf_append(logs, logfile_create(name.c_str(), 0));
  }
}

void print_help(const char *prog)
{
  printf("usage: %s [options] [pdu.file ...]\n", prog);
  printf("Pairs the requests and responses of quzd's PDU logs and reports their latencies.\n");
  printf("Without files and -c, every pdu.<connector> of the log directory is read ($QUZLOGDIR,\n"
         "else log under $QUZDIR, default /etc/quz/log), each with its rotations .9 down to .1.\n");
  printf("Options:\n");
  printf("-c connector     Read pdu.<connector> and its rotations from the log directory (repeatable)\n");
  printf("-k key=value     Only requests whose field key is absent or equals value\n");
  printf("-s key           Split the statistics by the value of a field (\"op\": the operation name)\n");
  printf("-t number        Tolerance of the hourly comparison (default 1.0)\n");
  printf("--summary        Print only the totals per connector, not every roundtrip and session\n");
  printf("--help, -h       Display this help information\n");
}

} // namespace

// Target of the detailed report; null stands for standard output. quzlfa_main sets it for the
// reading and closing phase and resets it before the totals.
FILE *lfa_out = nullptr;

FILE *lfa_stream(void)
{
  return lfa_out != nullptr ? lfa_out : stdout;
}

int quzlfa_main(int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "quzlfa";
  static const struct option longopts[] = {
      {"help", no_argument, nullptr, 'h'}, {"summary", no_argument, nullptr, 'S'}, {nullptr, 0, nullptr, 0}};
  quz_t *q = quz_create();
  if (q == nullptr)
    return QUZLFA_EXIT_FAILED;
  // The names point into argv and are not owned, hence PBUF_NOFREE; the log list does own its
  // elements.
  pbuf_t *connectors = pbuf_create(4, 8, PBUF_NOFREE);
  pbuf_t *logs = pbuf_create(8, 8, release_logfile);
  bool summary = false;
  bool help = false;

  optind = 0; // a fresh scan of this command line, also when called twice
  opterr = 0; // unknown options get our own message
  int c;
  while (!help && (c = getopt_long(argc, argv, "c:e:hk:s:t:", longopts, nullptr)) != -1) {
    switch (c) {
    case 'c':
      printf("%s: will examine connector `%s'\n", prog, optarg);
      pbuf_append(connectors, optarg);
      break;
    case 'k': {
      // The first equals sign divides key and value: a=b=c filters key a for the value b=c.
      // Without one, the filter stays as it was.
      const char *eq = strchr(optarg, '=');
      if (eq == nullptr) {
        printf("%s: the -k parameter must be 'key=value'\n", prog);
        break;
      }
      kjo_free(q->filter_key);
      kjo_free(q->filter_value);
      q->filter_key = dup_range(optarg, static_cast<size_t>(eq - optarg));
      q->filter_value = xstrdup(eq + 1);
      printf("%s: will only examine entries where key `%s' is `%s'\n", prog, q->filter_key, q->filter_value);
      break;
    }
    case 's':
      kjo_free(q->split_key);
      q->split_key = xstrdup(optarg);
      printf("%s: will split on key `%s'\n", prog, q->split_key);
      break;
    case 't':
      q->tolerance = atof(optarg);
      printf("%s: will use tolerance %.2f\n", prog, q->tolerance);
      break;
    case 'h':
      help = true;
      break;
    case 'S':
      summary = true;
      break;
    default:
      // For an unknown long option getopt_long leaves optopt at 0 and has already stepped past the
      // word, so it is found at optind - 1. For an unknown letter, optopt holds the letter.
      if (c == '?' && optopt == 0) // a long option we do not know
        fprintf(stderr, "%s: unknown option `%s'\n", prog, argv[optind - 1]);
      else
        fprintf(stderr, "%s: unknown option key `%c'\n", prog, c == '?' ? optopt : c);
      break;
    }
  }

  int status = 0;
  if (help) {
    print_help(prog);
  } else {
    char *dir = pdu_log_directory();
    std::string logdir = dir;
    kjo_free(dir);
    bool ok = true;
    // The call stands before "&& ok" on purpose: in the other order the first failure would skip
    // the remaining connectors, and their missing logs would not be reported.
    for (int i = 0; i < pbuf_size(connectors); i++)
      ok = add_connector_files(logdir, static_cast<const char *>(pbuf_getat(connectors, i)), logs) && ok;
    // getopt_long moves the arguments that are not options to the end, so the file names start at
    // optind.
    for (int i = optind; i < argc; i++) {
      logfile_t *lf = logfile_create(argv[i], 0);
      pbuf_append(logs, lf);
      if (!logfile_readable(lf)) {
        fprintf(stderr, "quzlfa: can not read `%s': %s\n", argv[i], strerror(errno));
        ok = false;
      }
    }
    // The directory is scanned only when neither -c nor a file name supplied a log.
    if (ok && pbuf_size(logs) == 0)
      ok = scan_logdir(logdir, logs);
    if (ok) {
      fflush(stdout);
      FILE *null = summary ? fopen("/dev/null", "w") : nullptr;
      lfa_out = null;
      // Sessions continue from one file into the next, so the order of the files matters for
      // pairing; modification time decides it, not the order on the command line.
      logfile_sort_by_mtime(logs);
      for (int i = 0; i < pbuf_size(logs); i++)
        process_file(q, static_cast<logfile_t *>(pbuf_getat(logs, i)));
      // Sessions without a disconnect line are still open at the end of input and must be closed
      // here to reach the totals.
      quz_close_sessions(q);
      // Output goes back to standard output before the sink is closed, so the totals appear with
      // --summary as well and nothing writes to a closed stream.
      lfa_out = nullptr;
      if (null != nullptr)
        fclose(null);
      quz_report_connectors(q);
    } else {
      status = QUZLFA_EXIT_FAILED;
    }
  }
  fflush(stdout);

  // Help, failure and success all meet here, so the lists, the settings and the compiled patterns
  // are released in one place.
  pbuf_free(logs);
  pbuf_free(connectors);
  quz_free(q);
  pdu_patterns_free();
  return status;
}
