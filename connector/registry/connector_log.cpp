/*
 * connector_log.cpp - the connector event log and the engine's part of the
 * PDU log.
 *
 * Every connector keeps an event log ("connector.<name>": one line per
 * connect, login, send, refusal ...) and a PDU log ("pdu.<name>": one line
 * per protocol operation and per connection opened or closed). The PDU
 * log's line frame is read by the log tools, so every writer keeps to it:
 * time stamp, level name padded to nine places, "(connector,instance)",
 * one blank, the text. The engine writes the connection lines; drivers
 * write their operation lines through the same frame.
 *
 * Chosen events also become connectorlog rows and PDU lines pdulog rows in
 * the default database profile. Every value reaches SQL only through the
 * connection's own quoting, secrets (PASSWORD, NEWPASSWORD, AUTHCODE) are
 * printed as "***", and entries marked never to be stored are never
 * written to a table.
 *
 * A disabled log costs one comparison: the level is checked before any
 * line is built. Lines are built on the caller's stack and grow onto the
 * heap only when long.
 */
#include "registry.h"
#include "connector_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstring>
#include <string>

#include "scoped.h"
#include "logtables.h"
#include "queuetype.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Shared by the event line and the connectorlog INSERT, so it sets the stack use of both.
// connector_log still holds its line area while logdata_savedb holds another, which puts two of
// them on the stack at once.
constexpr int kLineRoom = 2048;
constexpr int kPduRowRoom = 4096;

// The position is the event number, so the order must match the CONNECTOR_EVENT_ values. The same
// number is stored in the SMSCOP column and picks the bit of logdb_mask: index 4 prints as SEND
// and is tested as bit 4.
const char *const kEventNames[] = {"CONNECT", "DISCONNECT", "LOGIN",  "LOGOUT", "SEND",  "RECEIVE",
                                   "TRUNCATE", "REJECT",    "EXECFAIL", "MAXFAIL", "EXPIRE", "FILTER",
                                   "PLUGIN",  "PACKET",     "QUERY",  "DELETE"};
constexpr int kEvents = (int)(sizeof kEventNames / sizeof kEventNames[0]);

const char *event_name(int event)
{
  // An unknown number still gives a printable word, so a new event without a name here does not
  // read past the table.
  return event >= 0 && event < kEvents ? kEventNames[event] : "UNKNOWN";
}

/* The notes of an event line, in the order they are printed. */
constexpr struct {
  // Tested one by one against the record's flags, so a line can carry several words: LOGDATA_END
  // with LOGDATA_DLR gives "end,dlr".
  int bit;
  const char *word;
} kNotes[] = {{LOGDATA_BEGIN, "begin"},   {LOGDATA_END, "end"},   {LOGDATA_QUERY, "query"},
              {LOGDATA_DELETE, "delete"}, {LOGDATA_MODIFY, "modify"}, {LOGDATA_DLR, "dlr"},
              {LOGDATA_NOTIFICATION, "notification"}, {LOGDATA_ORPHANED, "orphaned"}};

/* Options whose values are bytes rather than text: printed in hex. */
bool is_binary_key(int key)
{
  // A key missing here is printed as plain text by logdata_print_option, so its raw bytes would go
  // into the line.
  switch (key) {
  case YRP_KEY_UDH:
  case YRP_KEY_KEYWORD:
  case YRP_KEY_REFERENCES:
  case YRP_KEY_QUOTEDREPLY:
  case YRP_KEY_ITSSESSIONINFO:
  case YRP_KEY_XSER_EXTRA:
  case YRP_KEY_SMPP_PDU_HEADER:
  case YRP_KEY_SMPP_PDU_BODY:
  case YRP_KEY_SMPP_DLR_TEXT:
  case YRP_KEY_ORIGINAL_UDH:
  case YRP_KEY_HTTP_HEADERS:
    return true;
  default:
    return false;
  }
}

/* Options of an entry whose connectorlog columns come from the record. */
bool is_record_column(int key)
{
  // logdata_savedb fills these from the record and the instance. Without this filter an entry's
  // own SCTS, for example, would compete with the time of the event.
  switch (key) {
  case YRP_KEY_SCTS:
  case YRP_KEY_REMOTEIP:
  case YRP_KEY_SMSCOP:
  case YRP_KEY_RETCODE:
  case YRP_KEY_CONNECTOR:
  case YRP_KEY_INSTANCE:
  case YRP_KEY_REASON:
    return true;
  default:
    return false;
  }
}

// One bit per key: 256 bytes give 2048 keys, 0 to 2047. The null pointer is not followed, as
// sizeof does not evaluate its operand.
constexpr int kMaxTrackedKey = (int)(sizeof(((logdata_sql_t *)nullptr)->used) * 8);

// Key 10 is bit 2 of byte 1. Keys outside the tracked range read as unused, so a repeat of such a
// key is not noticed here.
bool key_used(const logdata_sql_t *sql, int key)
{
  return key > 0 && key < kMaxTrackedKey && (sql->used[key / 8] & (1u << (key % 8))) != 0;
}

// The range test must stay the same as in key_used, since it keeps the write inside the array.
void mark_used(logdata_sql_t *sql, int key)
{
  if (key > 0 && key < kMaxTrackedKey)
    sql->used[key / 8] |= (unsigned char)(1u << (key % 8));
}

/* Appends one column of a connectorlog row: the column's name, and the
 * value quoted by the connection for the column's type. */
void append_column(logdata_sql_t *sql, const yrp_option_t *option)
{
  const auto *table = static_cast<const tableinfo_t *>(sql->table);
  int key = option->key;
  const yrp_colinfo_t *col = tableinfo_findcol(table, key);
  const char *keyword = yrp_getkeyword(key);
  // The first value given for a key wins and later ones are dropped. An INSERT naming one column
  // twice would be refused by the database.
  if (col == nullptr || keyword == nullptr || key_used(sql, key))
    return;
  mark_used(sql, key);
  // Names and values grow in step: one test on cols places the comma in both buffers, so the nth
  // name keeps belonging to the nth value.
  if (vbuf_length(sql->cols) > 0) {
    vbuf_append(sql->cols, ", ");
    vbuf_append(sql->vals, ", ");
  }
  // The column name is the option's keyword in lower case. The cast keeps tolower defined for
  // bytes above 127.
  for (const char *p = keyword; *p != '\0'; p++)
    vbuf_appendbyte(sql->cols, (char)tolower((unsigned char)*p));
  db_appendquoted(sql->dbh, sql->vals, option, col->valuetype);
}

/* The remote address of the instance's session, copied under its lock. */
std::string remote_ip(connectorchild_t *cc)
{
  // Returned by value, so the caller can use the text after the lock is gone, even if the session
  // changes its address meanwhile. Empty when no address is set.
  std::string ip;
  mutex_guard hold(cc->userlock);
  if (cc->remoteip != nullptr)
    ip = cc->remoteip;
  return ip;
}

/* Writes one numeric address of a socket address after " at ". */
void append_numeric_address(vbuf_t *text, const quz_ipaddr_t *address)
{
  if (address == nullptr || address->addrlen == 0)
    return;
  // Sized for the longest IPv6 text, which also holds any IPv4 text.
  char buf[INET6_ADDRSTRLEN] = "";
  const auto *sa = reinterpret_cast<const struct sockaddr *>(&address->addr);
  const char *ok = nullptr;
  if (sa->sa_family == AF_INET)
    ok = inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    ok = inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
  // Another address family or a failed conversion leaves text untouched, without a dangling " at
  // ".
  if (ok == nullptr)
    return;
  vbuf_append(text, " at ");
  vbuf_append(text, buf);
}

/* The calling thread's id as 16 upper-case hex digits, in memory order. */
void append_thread_id(vbuf_t *text)
{
  unsigned char id[8] = {0};
  pthread_t self = pthread_self();
  // A shorter pthread_t leaves zero bytes at the end, a longer one is cut to eight. Memory order
  // means that on a little-endian machine the eight-byte value 0x1234 prints as 3412000000000000.
  memcpy(id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
  vbuf_appendhex2(text, id, (int)sizeof id);
}

} // namespace

extern "C" {

/* ---- records ---- */

logdata_t *logdata_create2(int flags, int errcode, const char *reason)
{
  auto *data = static_cast<logdata_t *>(kjo_calloc(1, sizeof(logdata_t)));
  data->flags = flags;
  data->errcode = errcode;
  // Only the pointer is kept, so the text must stay valid until the record has been logged or
  // freed.
  data->reason = reason;
  // The buffer starts on storage inside the record itself, so a record is passed by pointer; a
  // plain struct copy would still refer to the first one's bytes.
  vbuf_initbuf(&data->notebuf, data->notedata, (int)sizeof data->notedata);
  return data;
}

// For events with a code but no text. A failed one then prints info="8" for status 8, a successful
// one prints no info.
logdata_t *logdata_create1(int flags, int status)
{
  return logdata_create2(flags, status, nullptr);
}

// Releases what the record owns, the udh buffer and any growth of notebuf. The reason, the entry
// and the PDU stay with the caller.
void logdata_free(logdata_t *data)
{
  if (data == nullptr)
    return;
  vbuf_destroy(data->udhbuf);
  vbuf_freeptr(&data->notebuf);
  kjo_free(data);
}

/* ---- levels ---- */

int connector_get_loglevels(connector_t *connector, int *dlrlevel)
{
  // Without a connector both levels read as 1, so callers need no null test of their own.
  if (connector == nullptr) {
    if (dlrlevel != nullptr)
      *dlrlevel = 1;
    return 1;
  }
  // Relaxed loads suit levels that may change while instances log: each value is read whole, but
  // the two need not come from the same change.
  if (dlrlevel != nullptr)
    *dlrlevel = __atomic_load_n(&connector->dlr_loglevel, __ATOMIC_RELAXED);
  return __atomic_load_n(&connector->loglevel, __ATOMIC_RELAXED);
}

/* ---- event lines ---- */

void logdata_print_option(yrp_option_t *option, void *arg)
{
  auto *state = static_cast<logdata_printstate_t *>(arg);
  if (option == nullptr || state == nullptr || yrp_option_isdeleted(option))
    return;
  int key = option->key;
  if (key == YRP_KEY_HEADER || key == YRP_KEY_MESSAGE_NOT_PERSISTED)
    return;
  // The message text stays out of the log unless the connector allows a positive number of bytes.
  if (key == YRP_KEY_MESSAGE && state->logmessage <= 0)
    return;
  int len = 0;
  const char *text = yrp_option_get2(option, &len);
  if (text == nullptr || len <= 0)
    return;

  vbuf_t *line = state->line;
  // With names switched on, a key that has no keyword still falls back to its number.
  const char *keyword = state->lognames ? yrp_getkeyword(key) : nullptr;
  vbuf_appendbyte(line, ' ');
  if (keyword != nullptr)
    vbuf_append(line, keyword);
  else
    vbuf_appendint0(line, key, 3);
  vbuf_appendbyte(line, ':');

  // Tested before the other cases, so a secret that is also binary or custom would still be
  // masked.
  if (yrp_is_secret_key(key))
    vbuf_append(line, "***");
  else if (key == YRP_KEY_MESSAGE) {
    // With logmessage 20 and a message of 160 bytes, 20 bytes are shown in hex and the length
    // after them is 160, which tells a cut message from a short one.
    int shown = len < state->logmessage ? len : state->logmessage;
    vbuf_appendhex2(line, text, shown);
    vbuf_append(line, " 017:");
    vbuf_appendint(line, len);
  } else if (key == YRP_KEY_CUSTOM_OPTION)
    yrp_option_print(option, line, YRP_FLAG_CUSTOM_OPTION);
  else if (is_binary_key(key))
    yrp_option_print(option, line, YRP_FLAG_HEX);
  else
    yrp_option_print(option, line, 0);
}

// Builds the line in two parts: a head (time, instance, event, result, notes) and then the entry's
// options. The head is also copied to notebuf, so this must run once per record and before
// logdata_savedb.
void logdata_printon(connectorchild_t *cc, logdata_t *data, int event, const char *timetext,
                     vbuf_t *line)
{
  if (data == nullptr || line == nullptr)
    return;
  vbuf_append(line, timetext != nullptr ? timetext : "");
  vbuf_append(line, " (");
  // An event without an instance is shown as -1.
  vbuf_appendint(line, cc != nullptr ? cc->instance : -1);
  vbuf_append(line, ") ");
  vbuf_append(line, event_name(event));
  vbuf_append(line, (data->flags & LOGDATA_OK) ? " OK" : " ERR");

  // Collected apart from the line so that the parentheses appear only when there is at least one
  // note.
  std::string notes;
  auto note = [&notes](const std::string &word) {
    if (!notes.empty())
      notes += ',';
    notes += word;
  };
  for (const auto &n : kNotes)
    if (data->flags & n.bit)
      note(n.word);
  if (data->qepdu != nullptr) {
    // The second PDU of three prints as pdu=2/3. Without an entry, or without PDUSEQMAX in it, the
    // total is shown as 0.
    int max = data->qe != nullptr ? qe_option_getint(data->qe, YRP_KEY_PDUSEQMAX, 0) : 0;
    note("pdu=" + std::to_string(data->qepdu->seqno) + "/" + std::to_string(max));
  }
  // The code goes with the reason on success and failure alike: code 8 with reason "timeout" gives
  // info="8 timeout". Without a reason the code is noted for failures alone.
  bool has_reason = data->reason != nullptr && data->reason[0] != '\0';
  if (has_reason)
    note("info=\"" + std::to_string(data->errcode) + " " + data->reason + "\"");
  else if (!(data->flags & LOGDATA_OK))
    note("info=\"" + std::to_string(data->errcode) + "\"");
  if (!notes.empty()) {
    vbuf_append(line, " (");
    vbuf_append2(line, notes.data(), (int)notes.size());
    vbuf_appendbyte(line, ')');
  }
  // Copied before the options are added, because this text becomes the REASON column and the
  // options get columns of their own.
  vbuf_appendbuf(&data->notebuf, line);

  if (data->qe != nullptr) {
    connector_t *c = cc != nullptr ? cc->connector : nullptr;
    // Without a connector logmessage is 0, which keeps the MESSAGE option out of the line.
    logdata_printstate_t state{line, data->qe, (connector_getflags(c, 2) & CONNF3_LOG_NAMES) != 0,
                               c != nullptr ? c->logmessage : 0};
    qe_foreach_option(data->qe, logdata_print_option, &state);
  }
  // The line is handed on as a C string, so a NUL left at the end by an option would cut off the
  // newline that follows.
  while (line->len > 0 && line->ptr[line->len - 1] == '\0')
    line->len--;
  vbuf_appendbyte(line, '\n');
}

// Takes over the record: it is freed on every path, so a caller must not touch data after the
// call.
void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data)
{
  if (data == nullptr)
    return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  // A higher number means more detail: with the log level at 3, an event of level 4 is dropped. A
  // dropped event gives no connectorlog row either, as the row is written further down.
  if (c == nullptr || (c->protodriver != nullptr && (c->protodriver->flags & PROTODRIVER_FLAG_NOLOG)) ||
      connector_get_loglevels(c, nullptr) < level) {
    logdata_free(data);
    return;
  }
  char stamp[32];
  time_t now = 0;
  // One clock reading serves both the line's stamp and the row's SCTS, so the two can be matched.
  log_gettime(stamp, &now);
  char area[kLineRoom];
  vbuf_t line;
  vbuf_initbuf(&line, area, (int)sizeof area);
  logdata_printon(cc, data, event, stamp, &line);
  xlogconnector(XF_CONNECTOR + level, c->name, &c->rotate_params, vbuf_tostring(&line), now);
  vbuf_freeptr(&line);

  // The bound of 32 keeps the shift defined, and the unsigned cast shifts zeros in. A mask of 16
  // stores event 4 alone. The save must follow logdata_printon, which fills the notebuf it stores.
  if (globalprofile != nullptr && event >= 0 && event < 32 && ((unsigned)c->logdb_mask >> event) & 1u)
    logdata_savedb(cc, data, event, now);
  logdata_free(data);
}

void connector_log_qe(connectorchild_t *cc, int event, QE *qe, logdata_t *data)
{
  if (data == nullptr)
    return;
  // Borrowed for the length of the call, so the entry must outlive it.
  data->qe = qe;
  // An entry without MSGTYPE counts as a normal message and gets no extra note.
  switch (qe != nullptr ? qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL) : 0) {
  case YRP_MSGTYPE_DLR:
    data->flags |= LOGDATA_DLR;
    break;
  case YRP_MSGTYPE_QUERY_RESP:
    data->flags |= LOGDATA_QUERY;
    break;
  case YRP_MSGTYPE_DELETE_RESP:
    data->flags |= LOGDATA_DELETE;
    break;
  case YRP_MSGTYPE_MODIFY:
    data->flags |= LOGDATA_MODIFY;
    break;
  case YRP_MSGTYPE_TUNNEL_DLR:
    // Tunnelled reports belong to the connection they ride on, not to
    // this connector's traffic.
    logdata_free(data);
    return;
  default:
    break;
  }
  // Entry events are logged at XL_INFO, so a connector with a lower log level records neither line
  // nor row for them.
  connector_log(XL_INFO, event, cc, data);
}

// Logs the sending of one PDU. The PDU's number ends up as the pdu= note in the line and as the
// PDUSEQ column in the row.
void connector_log_qepdu(connectorchild_t *cc, qepdu_t *qepdu, logdata_t *data)
{
  if (data == nullptr)
    return;
  data->qepdu = qepdu;
  connector_log_qe(cc, CONNECTOR_EVENT_SEND, qepdu != nullptr ? qepdu->qe : nullptr, data);
}

/* ---- connectorlog rows ---- */

void logdata_append_sql_int(logdata_sql_t *sql, int key, int value)
{
  // A temporary option lets record values take the same path as entry options, with the same
  // column look-up, duplicate check and quoting. It is cleared once the value has been appended.
  yrp_option_t option;
  yrp_option_init_int(&option, key, value);
  append_column(sql, &option);
  yrp_option_clear(&option);
}

void logdata_append_sql_str(logdata_sql_t *sql, int key, const char *text, int len)
{
  yrp_option_t option;
  // A null text becomes an empty string, and its length is forced to 0 so that len is not trusted
  // without a pointer.
  yrp_option_init_string(&option, key, text != nullptr ? text : "", text != nullptr ? len : 0);
  append_column(sql, &option);
  yrp_option_clear(&option);
}

void logdata_append_sql_vbuf(logdata_sql_t *sql, int key, const vbuf_t *value)
{
  logdata_append_sql_str(sql, key, vbuf_notnull(value), vbuf_length(value));
}

void logdata_append_sql_time(logdata_sql_t *sql, int key, time_t value)
{
  // Kept apart from the integer form so that the value is quoted as a time for its column.
  yrp_option_t option;
  yrp_option_init_time(&option, key, (int64_t)value);
  append_column(sql, &option);
  yrp_option_clear(&option);
}

void logdata_append_option(yrp_option_t *option, void *arg)
{
  auto *sql = static_cast<logdata_sql_t *>(arg);
  if (option == nullptr || yrp_option_isdeleted(option))
    return;
  int key = option->key;
  // Secrets are left out of the row entirely, where the event line prints stars. UDH gets no
  // column from this step either.
  if (is_record_column(key) || yrp_is_secret_key(key) || key == YRP_KEY_UDH)
    return;
  // The PDU's own number is appended after the entry's options. If the entry's PDUSEQ were taken
  // first, the duplicate check would drop the right one.
  if (key == YRP_KEY_PDUSEQ && sql->skip_pduseq)
    return;
  // The row holds the length in place of the text. If an entry has both options, the first one met
  // sets MESSAGELEN.
  if (key == YRP_KEY_MESSAGE || key == YRP_KEY_MESSAGE_NOT_PERSISTED) {
    int len = 0;
    yrp_option_get2(option, &len);
    logdata_append_sql_int(sql, YRP_KEY_MESSAGELEN, len);
    return;
  }
  append_column(sql, option);
}

void logdata_savedb(connectorchild_t *cc, logdata_t *data, int event, time_t now)
{
  if (cc == nullptr || data == nullptr || globalprofile == nullptr)
    return;
  // Tested before a database handle is fetched, so an entry that must not be stored costs no
  // connection.
  if (data->qe != nullptr && (data->qe->flags & QE_FLAG_NOSTORE))
    return;
  const tableinfo_t *table = tableinfo_find("CONNECTORLOG");
  if (table == nullptr)
    return;
  // From here on there is no early return, so the handle is released and the buffers are freed in
  // one place at the end.
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr)
    return;
  vbuf_t cols, vals;
  vbuf_init0(&cols);
  vbuf_init0(&vals);
  logdata_sql_t sql{};
  sql.dbh = dbh;
  sql.table = table;
  sql.cols = &cols;
  sql.vals = &vals;
  sql.skip_pduseq = data->qepdu != nullptr;

  // The record's columns go first, since append_column keeps the first value given for a key and
  // an entry's options must not replace them.
  logdata_append_sql_int(&sql, YRP_KEY_INSTANCE, cc->instance);
  logdata_append_sql_int(&sql, YRP_KEY_RETCODE, data->errcode);
  logdata_append_sql_int(&sql, YRP_KEY_SMSCOP, event);
  logdata_append_sql_time(&sql, YRP_KEY_SCTS, now);
  logdata_append_sql_str(&sql, YRP_KEY_CONNECTOR, connector_getname(cc->connector),
                         (int)strlen(connector_getname(cc->connector)));
  std::string ip = remote_ip(cc);
  if (!ip.empty())
    logdata_append_sql_str(&sql, YRP_KEY_REMOTEIP, ip.data(), (int)ip.size());
  // Holds the head of the event line as built by logdata_printon, not just the bare reason.
  logdata_append_sql_vbuf(&sql, YRP_KEY_REASON, &data->notebuf);
  if (data->qe != nullptr)
    qe_foreach_option(data->qe, logdata_append_option, &sql);
  if (data->qepdu != nullptr)
    logdata_append_sql_int(&sql, YRP_KEY_PDUSEQ, data->qepdu->seqno);

  // The statement is put together last because names and values stand in separate lists in SQL but
  // were gathered pairwise.
  char area[kLineRoom];
  vbuf_t statement;
  vbuf_initbuf(&statement, area, (int)sizeof area);
  vbuf_append(&statement, "INSERT INTO ");
  db_appendtablename(&statement, "connectorlog");
  vbuf_append(&statement, " (");
  vbuf_appendbuf(&statement, &cols);
  vbuf_append(&statement, ") VALUES (");
  vbuf_appendbuf(&statement, &vals);
  vbuf_appendbyte(&statement, ')');
  dbh_run_sql(dbh, &statement);
  dbh_release(dbh);
  vbuf_freeptr(&statement);
  vbuf_freeptr(&cols);
  vbuf_freeptr(&vals);
}

/* ---- the PDU log ---- */

int connector_logpdu(connectorchild_t *cc)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  if (c == nullptr)
    return 0;
  // A bit set: 1 for the log file, 2 for the database, 3 for both. A result other than 0 also
  // tells the caller that cc and its connector are not null.
  int where = 0;
  // A log level above XL_INFO switches the PDU log on even without CONNF_PDULOG.
  if (connector_get_loglevels(c, nullptr) > XL_INFO || (connector_getflags(c, 0) & CONNF_PDULOG))
    where |= 1;
  if (connector_getflags(c, 1) & CONNF2_PDULOGDB) {
    if (globalprofile != nullptr)
      where |= 2;
    else {
      // Said once: the flag is cleared so that the next line asks no more.
      connector_clearflags(c, 1, CONNF2_PDULOGDB);
      CCLOG(cc, XL_WARNING, "LOGPDUDB requires a default DB profile");
    }
  }
  return where;
}

void connector_logpdu_connection_text(vbuf_t *text, int event, int incoming, int error,
                                      const char *remoteip, const quz_ipaddr_t *address,
                                      const char *remoteport, const char *tlsversion)
{
  if (text == nullptr || (event != CONNECTOR_EVENT_CONNECT && event != CONNECTOR_EVENT_DISCONNECT))
    return;
  vbuf_t remote;
  vbuf_init0(&remote);
  if (remoteip != nullptr && remoteip[0] != '\0') {
    // A colon marks an IPv6 address, which gets brackets so that its own colons are not mistaken
    // for the one before the port.
    bool v6 = strchr(remoteip, ':') != nullptr;
    if (v6)
      vbuf_appendbyte(&remote, '[');
    vbuf_append(&remote, remoteip);
    if (v6)
      vbuf_appendbyte(&remote, ']');
  }
  if (remoteport != nullptr && remoteport[0] != '\0') {
    vbuf_appendbyte(&remote, ':');
    vbuf_append(&remote, remoteport);
  }
  append_numeric_address(&remote, address);

  if (event == CONNECTOR_EVENT_CONNECT) {
    // For outgoing links the first word depends on the result, so that the line reads "Connection
    // to ... failed with" or "Connected to ...".
    vbuf_append(text, incoming ? "Incoming connection" : (error != 0 ? "Connection" : "Connected"));
    if (vbuf_length(&remote) > 0) {
      vbuf_append(text, incoming ? " from " : " to ");
      vbuf_appendbuf(text, &remote);
    }
    if (error != 0) {
      vbuf_append(text, incoming ? " rejected with " : " failed with ");
      // The sign tells the source of the error: -111 prints as "errno 111", 8 as "YRP error 8".
      // Zero does not get here. Widening to long before the negation avoids overflow for the
      // smallest int where long is wider.
      if (error <= 0) {
        vbuf_append(text, "errno ");
        vbuf_appendint(text, -(long)error);
      } else {
        vbuf_append(text, "YRP error ");
        vbuf_appendint(text, error);
      }
    } else {
      if (incoming)
        vbuf_append(text, " accepted");
      if (tlsversion != nullptr && tlsversion[0] != '\0') {
        vbuf_append(text, ", using SSL protocol `");
        vbuf_append(text, tlsversion);
        vbuf_appendbyte(text, '\'');
      }
      vbuf_append(text, ", handled by thread ");
      // Given for successful connections, so that later output of the same thread can be tied to
      // this link.
      append_thread_id(text);
    }
  } else {
    // The direction, error and TLS version are not used for a disconnect.
    vbuf_append(text, "Disconnected");
    if (vbuf_length(&remote) > 0) {
      vbuf_append(text, " from ");
      vbuf_appendbuf(text, &remote);
    }
  }
  vbuf_freeptr(&remote);
}

void connector_log_link(int level, int event, connectorchild_t *cc, int error, const char *reason)
{
  // The result is derived from the code: 0 sets OK, anything else prints ERR. connector_log frees
  // the new record.
  connector_log(level, event, cc, logdata_create2(error == 0 ? LOGDATA_OK : 0, error, reason));
}

void connector_logpdu_connection(connectorchild_t *cc, int event, int incoming, int error,
                                 const char *remoteip, const quz_ipaddr_t *address,
                                 const char *remoteport, const char *tlsversion)
{
  int where = connector_logpdu(cc);
  if (where == 0)
    return;
  vbuf_t text;
  vbuf_init0(&text);
  connector_logpdu_connection_text(&text, event, incoming, error, remoteip, address, remoteport, tlsversion);
  // Events other than CONNECT and DISCONNECT leave the text empty, and then nothing is written.
  if (vbuf_length(&text) > 0) {
    connector_t *c = cc->connector;
    if (where & 1)
      xlog_cb3(connectorchild_logcheck, cc, c->name, &c->rotate_params, XF_PDU + XL_INFO, "%s %s\n",
               cc->nameno != nullptr ? cc->nameno : "", vbuf_tostring(&text));
    // Both -1 values leave the trn and status columns out. The direction is passed as 0, so the
    // row's rw is 'W' for incoming links too.
    if (where & 2)
      connector_logpdu_db(cc, 0, -1, -1, vbuf_tostring(&text), nullptr);
  }
  vbuf_freeptr(&text);
}

void connector_logpdu_db2(connectorchild_t *cc, int incoming, int trn, int status,
                          const char *operation, const char *pdu, int pdulen)
{
  if (cc == nullptr || globalprofile == nullptr)
    return;
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr)
    return;
  time_t secs = 0;
  long msecs = 0;
  // Seconds and milliseconds come from one call, so created and msecs describe the same moment.
  xgettime(&secs, &msecs);

  char area[kPduRowRoom];
  vbuf_t sql;
  vbuf_initbuf(&sql, area, (int)sizeof area);
  vbuf_append(&sql, "INSERT INTO ");
  db_appendtablename(&sql, "pdulog");
  vbuf_append(&sql, " (created, msecs, rw, connector, instance, operation");
  // A negative trn or status means "none". The same two tests are repeated among the values below
  // and must stay alike and in this order: trn 7 with status -1 gives operation, trn, pdu in both
  // lists.
  if (trn >= 0)
    vbuf_append(&sql, ", trn");
  if (status >= 0)
    vbuf_append(&sql, ", status");
  vbuf_append(&sql, ", pdu) VALUES ('");
  // Written straight between the literal quotes, which suits a time text made here and not text
  // from outside.
  calc_prototime(&sql, secs, 0, nullptr, 0);
  vbuf_append(&sql, "', ");
  vbuf_appendint(&sql, msecs);
  // The direction and the connector's name, like every other text, go
  // through the connection's quoting.
  vbuf_append(&sql, incoming ? ", 'R', " : ", 'W', ");
  db_appendstring(dbh, &sql, connector_getname(cc->connector));
  vbuf_append(&sql, ", ");
  vbuf_appendint(&sql, cc->instance);
  vbuf_append(&sql, ", ");
  if (operation != nullptr)
    db_appendstring(dbh, &sql, operation);
  else
    db_appendquoted(dbh, &sql, nullptr, YRP_TYPE_STRING);
  if (trn >= 0) {
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, trn);
  }
  if (status >= 0) {
    vbuf_append(&sql, ", ");
    vbuf_appendint(&sql, status);
  }
  vbuf_append(&sql, ", ");
  // The length travels with the pointer, so a PDU with zero bytes inside is passed on whole. A
  // null pointer or a negative length takes the branch without a value.
  if (pdu != nullptr && pdulen >= 0)
    db_appendstring2(dbh, &sql, pdu, pdulen);
  else
    db_appendquoted(dbh, &sql, nullptr, YRP_TYPE_STRING);
  vbuf_appendbyte(&sql, ')');
  dbh_run_sql(dbh, &sql);
  dbh_release(dbh);
  vbuf_freeptr(&sql);
}

void connector_logpdu_db(connectorchild_t *cc, int incoming, int trn, int status,
                         const char *operation, const char *pdu)
{
  // For PDUs given as C strings; one that may contain NUL bytes has to go through
  // connector_logpdu_db2 with its length.
  connector_logpdu_db2(cc, incoming, trn, status, operation, pdu,
                       pdu != nullptr ? (int)strlen(pdu) : -1);
}

void connector_profile_send(profiling_t *profile, connectorchild_t *cc, QE *qe)
{
  if (profile == nullptr || qe == nullptr)
    return;
  vbuf_t operation;
  vbuf_init0(&operation);
  vbuf_append(&operation, "sending message ");
  vbuf_append(&operation, qe_id_s(qe));
  vbuf_append(&operation, " on ");
  vbuf_append(&operation, cc != nullptr && cc->nameno != nullptr ? cc->nameno : "");
  // The text is read here before the buffer is freed, naming the entry and the instance that the
  // measured time belongs to.
  profiling_complete(profile, &operation);
  vbuf_freeptr(&operation);
}

} // extern "C"
