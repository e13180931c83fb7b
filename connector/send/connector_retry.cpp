/*
 * connector_retry.cpp - retry schemes and what a failure does.
 *
 * A connector's RETRYSCHEME files give rows chosen by level (connection
 * or message), command and error code; the first matching row, in the
 * order of the files and their lines, decides whether a failed entry is
 * tried again, after which hold delay, and whether the session counts as
 * failed. Without a matching row the connector's settings and the
 * driver's own rule decide.
 *
 * The decision is written into the instance (retryflags, holddelay, the
 * failed-connect limits) by the thread that handles the failure. A reader
 * thread never handles one: it records the failure on the instance
 * (CCF_READER_FAILED) and the instance thread carries it out at its next
 * pass. The connector's holduntil changes only under reroutelock.
 */
#include <netdb.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "registry/registry.h"
#include "send.h"
#include "scoped.h"
#include "connector_retry.h"
#include "domain.h"
#include "dynconf3.h"
#include "errorfilter.h"
#include "message.h"
#include "queues.h"
#include "queuetype.h"
#include "tcp.h"
#include "threadtype.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// The sscanf widths of 1023 in connector_retryscheme_load_line leave one byte for the terminating
// zero, so this size and those widths change together.
constexpr int kFieldRoom = 1024; // command, error and hold-delay texts
// Callers pass it in event_flags, apart from the instance's retryflags. connector_handle_failed
// still closes the session then, but neither counts the failure nor pauses the connector for it.
constexpr int kFlagNoConnectCount = 0x2000000; // event flag: the failure is not counted

// "*" or a range, as in the command and error fields.
void parse_range(const char *text, int anyflag, int *flags, int *low, int *high)
{
  // The bounds 0..0 set for "*" mean nothing by themselves: connector_match_retryinfo tests the
  // flag first and then leaves the bounds alone.
  if (strcmp(text, "*") == 0) {
    *flags |= anyflag;
    *low = *high = 0;
  } else {
    xparse_range(text, low, high);
  }
}

// Tells whether the caller is this instance's own reader. Without a reader thread the answer is
// false, so the failure is then handled directly.
bool on_reader_thread(connectorchild_t *cc)
{
  mutex_guard hold(cc->readerlock);
  const kjothread_t *t = cc->readerthread;
  return t != nullptr && t->thread != nullptr && pthread_equal(*t->thread, pthread_self()) != 0;
}

// The flags are stored atomically in connector_update_retries, so reads go through here as well.
int retryflags_of(connectorchild_t *cc)
{
  return __atomic_load_n(&cc->retryflags, __ATOMIC_SEQ_CST);
}

// May return null, also for an instance that has a connector; a caller that prints the name
// supplies its own text.
const char *domain_name(const connectorchild_t *cc)
{
  return cc->domaininfo != nullptr ? cc->domaininfo->domainname : nullptr;
}

} // namespace

extern "C" {

/* ---- scheme files ---- */

int connector_retryscheme_load_line(void *state_, vbuf_t *line)
{
  auto *state = static_cast<retryscheme_state_t *>(state_);
  char command[kFieldRoom], error[kFieldRoom], hold[kFieldRoom];
  // Zeroed so that omitted fields have a defined value. A row "* * 30" gets connects 0, maxsleep 0
  // and no hold delay, and connects 0 later means that the number of failed connects has no limit.
  retryinfo_t row{};
  int n = sscanf(vbuf_tostring(line), "%1023s %1023s %d %d %d %1023s %d", command, error, &row.retrytime,
                 &row.connects, &row.maxsleep, hold, &row.flags);
  // The first three fields are required. sscanf stops at the first field it cannot convert, so a
  // word in place of retrytime gives 2 and the row is refused.
  if (n < 3)
    return -1;
  // A row without flags carries no RETRYFLAG_RETRY: a message failure that matches it ends the
  // entry instead of retrying it.
  if (n < 7)
    row.flags = 0;
  // A hold delay that says nothing readable is a mistake in the file, not
  // a delay of zero.
  if (n >= 6 && tv_parse(&row.holddelay, hold) == 0)
    return -1;
  // The ANY bits share the flags word but may come only from a "*" field. A number in the file
  // that happened to contain them would otherwise turn a range into a wildcard.
  row.flags &= ~(RETRYINFO_ANY_ERROR | RETRYINFO_ANY_COMMAND);
  parse_range(error, RETRYINFO_ANY_ERROR, &row.flags, &row.error_low, &row.error_high);
  const char *range = command;
  row.level = RETRY_LEVEL_MESSAGE;
  // The prefix picks the level and is skipped before the range is read. "C*" is any command at
  // connection level, "M*" and a bare "*" are any command at message level, so a bare "*" does not
  // cover connection failures.
  if (command[0] == 'C' || command[0] == 'M') {
    row.level = command[0] == 'C' ? RETRY_LEVEL_CONNECTION : RETRY_LEVEL_MESSAGE;
    range++;
  }
  parse_range(range, RETRYINFO_ANY_COMMAND, &row.flags, &row.command_low, &row.command_high);
  xlog(XF_GENERAL + XL_DEBUG,
       "%s: Got %d args: level=%d cmd=%d..%d, error=%d..%d, retrytime=%d, connects=%d, maxsleep=%d, "
       "holddelay=%ld.%06ld, flags=%d\n",
       __func__, n, row.level, row.command_low, row.command_high, row.error_low, row.error_high, row.retrytime,
       row.connects, row.maxsleep, (long)row.holddelay.tv_sec, (long)row.holddelay.tv_usec, row.flags);
  // The list outlives this call, so it gets a heap copy of the local row and owns it from here on.
  auto *copy = static_cast<retryinfo_t *>(kjo_malloc(sizeof row));
  *copy = row;
  pbuf_append(state->list, copy);
  return 0;
}

int connector_retryscheme_load(const char *name, retryscheme_state_t *state)
{
  int rc = config_read(name, state, connector_retryscheme_load_line);
  xlog(XF_GENERAL + XL_DEBUG, "%s: loading `%s' ended with status %d\n", __func__, name != nullptr ? name : "",
       rc);
  return rc;
}

// Builds one list from all files, in file order and then line order, which is the order of
// precedence. The status of a single file is not passed on: later files are still read after a bad
// one. The caller owns the list and releases it with connector_retryscheme_destroy.
pbuf_t *connector_retryscheme_loadlist(const pbuf_t *files)
{
  retryscheme_state_t state{pbuf_create(8, 8, nullptr)};
  for (int i = 0; i < pbuf_size(files); i++) {
    auto *name = static_cast<const vbuf_t *>(pbuf_getat(files, i));
    if (vbuf_length(name) > 0)
      connector_retryscheme_load(vbuf_tostring(name), &state);
  }
  return state.list;
}

void connector_retryscheme_destroy(pbuf_t *list)
{
  pbuf_free(list);
}

// The level must be equal even for a row with both wildcards. Ranges include both ends: with
// errors 400..499 in the row, 400 and 499 match and 500 does not. Of the key only the low bounds
// are read.
int connector_match_retryinfo(const retryinfo_t *row, const retryinfo_t *key)
{
  if (row == nullptr || key == nullptr || row->level != key->level)
    return 0;
  if (!(row->flags & RETRYINFO_ANY_COMMAND) &&
      (key->command_low < row->command_low || key->command_low > row->command_high))
    return 0;
  if (!(row->flags & RETRYINFO_ANY_ERROR) && (key->error_low < row->error_low || key->error_low > row->error_high))
    return 0;
  return 1;
}

// Scans from the front and stops at the first hit, so a narrow row works only ahead of a wildcard
// row that also covers it. The result points into the list and is valid no longer than the list.
const retryinfo_t *connector_find_retryinfo(const pbuf_t *list, int level, int command, int error)
{
  retryinfo_t key{};
  key.level = level;
  key.command_low = key.command_high = command;
  key.error_low = key.error_high = error;
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *row = static_cast<const retryinfo_t *>(pbuf_getat(list, i));
    if (connector_match_retryinfo(row, &key))
      return row;
  }
  return nullptr;
}

/* ---- the decision ---- */

void connector_update_retries(connectorchild_t *cc, int level, int command, int status)
{
  // Callers run this before they act on a failure, because retryornotbusy and
  // connector_handle_failed read the flags and limits it leaves on the instance. Without a
  // connector nothing is changed.
  if (cc == nullptr || cc->connector == nullptr)
    return;
  connector_t *c = cc->connector;
  const bool mx = (connector_getflags(c, 0) & CONNF_MX) != 0;
  int flags = 0;
  struct timeval hold = {0, 0};
  CCLOG(cc, XL_DEBUG2, "level %d cmd/status %d/%d with proxy state %d", level, command, status,
        cc_getproxystate(cc));
  cc->lastlevel = level;
  cc->lastcommand = command;
  cc->lasterror = status;
  // Built-in defaults. A connection failure is retried and counts against the session, or with
  // CONNF_MX pauses the domain instead. A message failure keeps flags 0 and no hold, so its entry
  // ends unless a row or the driver says otherwise.
  if (level == RETRY_LEVEL_CONNECTION) {
    flags = mx ? RETRYFLAG_RETRY | RETRYFLAG_PAUSE_DOMAIN : RETRYFLAG_RETRY | RETRYFLAG_CONNFAIL;
    hold.tv_sec = c->retrytime;
  }

  const retryinfo_t *row = connector_find_retryinfo(c->retryscheme, level, command, status);
  // A matching row replaces the defaults as a whole, and the driver is not asked. A connection row
  // without RETRYFLAG_CONNFAIL therefore switches off the counting, and one without a hold delay
  // gives a hold of zero even if its retrytime is 30.
  if (row != nullptr) {
    cc->retrytime = row->retrytime;
    cc->maxfailedconnects = row->connects;
    cc->maxfailedsleep = row->maxsleep;
    hold = row->holddelay;
    flags = row->flags & ~(RETRYINFO_ANY_ERROR | RETRYINFO_ANY_COMMAND);
    CCLOG(cc, XL_DEBUG, "Using retry values for command %d..%d on level %d, error %d..%d holddelay=%ld.%06ld flags=%d",
          row->command_low, row->command_high, row->level, row->error_low, row->error_high, (long)hold.tv_sec,
          (long)hold.tv_usec, flags);
    cc->holddelay = hold;
    __atomic_store_n(&cc->retryflags, flags, __ATOMIC_SEQ_CST);
  } else {
    cc->retrytime = c->retrytime;
    cc->maxfailedconnects = c->maxfailedconnects;
    cc->maxfailedsleep = c->maxfailedsleep;
    // The driver's rule starts from the connector's retrytime at either level. Without such a rule
    // this value is replaced below by the level's default, which is zero for a message failure.
    cc->holddelay = {c->retrytime, 0};
    __atomic_store_n(&cc->retryflags, flags, __ATOMIC_SEQ_CST);
    if (connector_driver(c)->update_retries != nullptr) {
      // The driver's rule may set retryflags and holddelay itself.
      connector_driver(c)->update_retries(cc, level, command, status);
    } else {
      CCLOG(cc, XL_DEBUG2, "Using default retry values for command %d (0x%x) on level %d, error %d (0x%x) retryflags=%d",
            command, command, level, status, status, flags);
      cc->holddelay = hold;
    }
    // Read back from the instance, since the driver may have changed both; the hold and the domain
    // pause below must follow its choice.
    flags = retryflags_of(cc);
    hold = cc->holddelay;
  }

  if (!mx) {
    // Only a failed connection of an outgoing connector holds the whole connector. With CONNF_MX
    // the pause falls on the one domain, in the branch below.
    if (level == RETRY_LEVEL_CONNECTION && timerisset(&hold) && c->type == CONNECTOR_TYPE_OUTGOING) {
      struct timeval now, until;
      xgettime2(&now.tv_sec, &now.tv_usec);
      timeradd(&now, &hold, &until);
      bool raised = false;
      {
        mutex_guard lock(c->reroutelock);
        // The hold only ever moves later, because all instances share it. If it ends in 30 seconds
        // and this failure asks for 10, it stays at 30.
        if (timercmp(&until, &c->holduntil, >)) {
          c->holduntil = until;
          raised = true;
        }
      }
      // The flag carries the result out of the locked block, so that formatting and logging run
      // without reroutelock.
      if (raised) {
        char text[64];
        time_t secs = until.tv_sec;
        struct tm tm;
        localtime_r(&secs, &tm);
        strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &tm);
        xlog_cb(connectorchild_logcheck, cc, &c->rotate_params, XF_GENERAL + XL_DEBUG, "%s: %s Holding until %s",
                __func__, cc->nameno != nullptr ? cc->nameno : "<unknown>", text);
      }
    }
  } else if ((flags & RETRYFLAG_PAUSE_DOMAIN) && cc->domaininfo != nullptr) {
    dns_pause(cc->domaininfo);
  }
}

/* ---- failures of one entry ---- */

void connector_retry_or_terminate(connectorchild_t *cc, QE *qe, int operation, int event, int event_flags,
                                  int status, const char *errbuf)
{
  if (qe == nullptr)
    return;
  CCLOG(cc, XL_DEBUG2, "operation %d event %d status %d enter", operation, event, status);
  connector_update_retries(cc, RETRY_LEVEL_MESSAGE, operation, status);
  // Without an instance there is no decision to read: the flags are 0 and the entry is terminated.
  const int flags = cc != nullptr ? retryflags_of(cc) : 0;
  CCLOG(cc, XL_DEBUG2, "operation %d event %d status %d -> flags %02x", operation, event, status, flags);
  // Reason and text are written while the entry is still ours; after the hand-over below it must
  // not be touched.
  if (status > 0)
    qe_option_replaceint(qe, YRP_KEY_REASON, status);
  if (errbuf != nullptr && errbuf[0] != '\0')
    qe_option_replace(qe, YRP_KEY_REASONTEXT, errbuf);

  // The entry is handed over here: terminated, or requeued by the queue
  // maintenance (which itself gives up at MAXTRIES).
  if (!(flags & RETRYFLAG_RETRY) || (qe->flags & QE_FLAG_PROXIED) != 0) {
    // A proxied entry ends here even when the flags ask for a retry.
    connector_terminateqe2(cc, qe, event, event_flags, YRP_STATUS_FAILED, status, errbuf);
  } else {
    // Logged first, because connector_retryqe gives the entry away.
    connector_log_qe(cc, event, qe, logdata_create2(0, status, errbuf));
    connector_retryqe(cc, qe);
  }

  if (cc == nullptr)
    return;
  // The session's share comes after the entry has left. With both flags set only
  // connector_handle_failed runs here, and it deals with the domain by removing the failed
  // address.
  if (flags & RETRYFLAG_CONNFAIL)
    connector_handle_failed(cc, event, event_flags, status);
  else if ((flags & RETRYFLAG_PAUSE_DOMAIN) && cc->domaininfo != nullptr)
    dns_pause(cc->domaininfo);
}

// Gives back an entry that was not itself refused. It relies on retryflags being decided already,
// so connector_update_retries has to run first.
void retryornotbusy(QE *qe, connectorchild_t *cc)
{
  if (qe == nullptr)
    return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const int cflags = connector_getflags(c, 0);
  const int rflags = cc != nullptr ? retryflags_of(cc) : 0;
  CCLOG(cc, XL_DEBUG2, "enter qe `%s' at %p with flags %d connector->flags %d retryflags 0x%02x", qe_id_s(qe),
        static_cast<void *>(qe), qe->flags, cflags, rflags);
  if (((cflags & CONNF_MX) && (rflags & RETRYFLAG_PAUSE_DOMAIN)) || (qe->flags & QE_FLAG_PROXIED) != 0 ||
      qe->url != nullptr) {
    connector_retryqe(cc, qe);
  } else if (c != nullptr) {
    // Busy, not failed: back into the queue without counting a try.
    connector_addqe(c, qe);
  } else {
    connector_retryqe(cc, qe);
  }
}

void message_retryornotbusy(message_t *message, connectorchild_t *cc)
{
  if (message == nullptr || message->qe == nullptr)
    return;
  QE *qe = message->qe;
  message->qe = nullptr; // given back: the message no longer refers to it
  retryornotbusy(qe, cc);
}

/* ---- connection-level failures ---- */

void connector_update_and_fail(connectorchild_t *cc, QE *qe, int level, int event, int flags, int status)
{
  if (cc == nullptr) {
    retryornotbusy(qe, nullptr);
    return;
  }
  CCLOG(cc, XL_DEBUG2, "qe '%s' level %d event 0x%02x flags %d status %d", qe != nullptr ? qe_id_s(qe) : "",
        level, event, flags, status);
  // The event stands in for the command here, so connection rows of a scheme are matched against
  // event numbers. This comes first because both steps below read the decision.
  connector_update_retries(cc, level, event, status);
  if (qe != nullptr) {
    connector_clearcurrent(cc, qe);
    retryornotbusy(qe, cc);
  }
  connector_handle_failed(cc, event, flags, status);
}

// Leaves the failure for the instance thread. A status of 0 is not recorded.
void connector_mark_fail(connectorchild_t *cc, QE *qe, int level, int event, int status)
{
  if (cc == nullptr || status == 0)
    return;
  CCLOG(cc, XL_DEBUG, "delaying handling event %d status %d for qe `%s'", event, status,
        qe != nullptr ? qe_id_s(qe) : "");
  // The failure's fields and the flag that announces them change under one lock, so a thread that
  // takes it sees a complete record.
  mutex_guard hold(cc->threadlock);
  cc->failedlevel = level;
  cc->failedevent = event;
  cc->failedflags = 0;
  cc->failedstatus = status;
  // A later report without an entry keeps the one already noted. If connector_connect_error
  // recorded an entry and connector_handle_failed then marks with null, the entry is still there
  // to be given back.
  if (qe != nullptr || cc->failedqe == nullptr)
    cc->failedqe = qe;
  cc->flags |= CCF_READER_FAILED;
}

void connector_connect_error(connectorchild_t *cc, QE *qe, int event, int flags, int status)
{
  if (cc == nullptr)
    return;
  if (on_reader_thread(cc)) {
    CCLOG(cc, XL_DEBUG, "oops, called from a read thread! Marking it...");
    connector_mark_fail(cc, qe, RETRY_LEVEL_CONNECTION, event, status);
    return;
  }
  connector_update_and_fail(cc, qe, RETRY_LEVEL_CONNECTION, event, flags, status);
}

// One decision and one connector_handle_failed serve the whole list: five messages lost with one
// connection raise failedconnects by at most one.
void connector_connect_error_list(connectorchild_t *cc, pbuf_t *messages, int event, int flags, int status)
{
  connector_update_retries(cc, RETRY_LEVEL_CONNECTION, event, status);
  for (int i = 0; i < pbuf_size(messages); i++)
    message_retryornotbusy(static_cast<message_t *>(pbuf_getat(messages, i)), cc);
  if (cc != nullptr)
    connector_handle_failed(cc, event, flags, status);
}

void connector_pause(connectorchild_t *cc, int seconds)
{
  if (cc == nullptr || cc->connector == nullptr)
    return;
  connector_t *c = cc->connector;
  time_t until = xgetsecs2(__func__) + seconds;
  // The instance's own time is set unconditionally, while the shared hold below is only extended.
  cc->maxfailedtime = until;
  mutex_guard hold(c->reroutelock);
  // Compared in whole seconds. With until 100, a hold of 99.9 becomes 100.0 and one of 100.5 stays
  // as it is.
  if (c->holduntil.tv_sec < until) {
    c->holduntil.tv_sec = until;
    c->holduntil.tv_usec = 0;
  }
}

void connector_handle_maxfailed(connectorchild_t *cc)
{
  if (cc == nullptr || cc->connector == nullptr)
    return;
  // Reset so that the count starts from zero again after the sleep; otherwise the next single
  // failure would reach the limit at once.
  __atomic_store_n(&cc->failedconnects, 0, __ATOMIC_SEQ_CST);
  engine_calls.connector_disconnect(cc);
  engine_calls.cc_setstate(cc, KJOTHREADSTATE_ERROR);
  char reason[128];
  snprintf(reason, sizeof reason, "maxfailedconnects reached, sleeping for %d seconds", cc->maxfailedsleep);
  connector_log(XL_ERROR, CONNECTOR_EVENT_MAXFAIL, cc, logdata_create2(0, 0, reason));
  connector_reroute_queue(cc->connector, 0);
  connector_pause(cc, cc->maxfailedsleep);
}

void connector_handle_failed(connectorchild_t *cc, int event, int event_flags, int status)
{
  if (cc == nullptr || cc->connector == nullptr)
    return;
  connector_t *c = cc->connector;
  // Taken once, before the session is closed, so that all steps below follow the same decision.
  const int rflags = retryflags_of(cc);
  CCLOG(cc, XL_DEBUG, "event %d flags 0x%02x rc %d proxy state %d proxy flags 0x%02x", event, event_flags, status,
        cc_getproxystate(cc), engine_calls.cc_getproxyflags(cc));
  if (on_reader_thread(cc)) {
    CCLOG(cc, XL_DEBUG, "oops, called from a read thread! Marking it...");
    connector_mark_fail(cc, nullptr, RETRY_LEVEL_CONNECTION, event, status);
    return;
  }
  if (event != CONNECTOR_EVENT_SEND && event != CONNECTOR_EVENT_RECEIVE)
    connector_log(XL_ERROR, event, cc, logdata_create2(0, status, domain_name(cc)));

  // While the instance's error limit is not reached, the failure has no further effect: the
  // session stays open and nothing is counted.
  if (!error_filter(cc->error_limit, xgetsecs2(__func__))) {
    CCLOG(cc, XL_DEBUG, "error limit not reached");
    return;
  }
  // A session in use by a proxy is only disconnected from it; no failed connect is counted and the
  // connector is not paused.
  if (cc_getproxystate(cc) > 0) {
    engine_calls.proxy_disconnect_me(cc);
    return;
  }
  engine_calls.connector_gentleclose(cc);
  // An incoming connector is done once the session is closed: the domain, the count and the pause
  // below are for sessions it opens itself.
  if (c->type == CONNECTOR_TYPE_INCOMING)
    return;

  if (rflags & RETRYFLAG_PAUSE_DOMAIN) {
    char address[NI_MAXHOST] = "none";
    if (cc->inaddr.addrlen > 0)
      ipaddr_name(&cc->inaddr, address, (int)sizeof address, 1);
    CCLOG(cc, XL_INFO, "failing domain %s address %s", domain_name(cc) != nullptr ? domain_name(cc) : "none",
          address);
    if (cc->domaininfo != nullptr)
      domain_remove_result(cc->domaininfo, &cc->inaddr);
  }
  if ((rflags & RETRYFLAG_CONNFAIL) && !(event_flags & kFlagNoConnectCount)) {
    // The atomic add returns this failure's own number, and the limit is tested against that
    // instead of a second read.
    int failed = __atomic_add_fetch(&cc->failedconnects, 1, __ATOMIC_SEQ_CST);
    CCLOG(cc, XL_INFO, "failedconnects %d currmaxfailedconnects %d", failed, cc->maxfailedconnects);
    // connector_blocked sets the state back to idle once the hold has run out.
    engine_calls.cc_setstate(cc, KJOTHREADSTATE_ERROR);
    // With a limit of 3, failures 1 and 2 each pause for retrytime, and the third goes to
    // connector_handle_maxfailed, which sleeps for maxfailedsleep. A limit below 1 means that the
    // long sleep is never reached.
    if (cc->maxfailedconnects < 1 || failed < cc->maxfailedconnects)
      connector_pause(cc, cc->retrytime);
    else
      connector_handle_maxfailed(cc);
  }
}

} // extern "C"
