/*
 * routelog.cpp - the route log: a message's status and main attributes per
 * message id, in SQL tables (ROUTELOGDB) or in the local store of status
 * records trimmed to ROUTELOGSIZE.
 *
 * The SQL statements are driven by the option states of the entry (see
 * routelog.h): one walk over the options builds the column list and
 * values of `routelog`, the rows of `messageoption` and the statement of
 * `messagebody`. Every value goes through the driver's quoting; message
 * ids named from outside (status queries, reports) are checked to look
 * like ids before any statement is built for them. The statements are
 * built on the caller's thread and written by the route log's writer
 * (routelog_writer.cpp), in batches, kept through a database outage.
 *
 * The settings are plain ints read without a lock: they change only when
 * a configuration is applied, and a reader seeing the old value for one
 * statement is harmless.
 */
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "routelog.h"
#include "routelog_writer.h"
#include "scoped.h"
#include "dbprofile.h"
#include "dlrtype.h"
#include "dynconf3.h"
#include "qeinfo.h"
#include "queuetype.h"
#include "storedb.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

// Keeps the latest status and attributes of each message, either as rows of SQL tables or as
// records in a local store; routelogdb and routelog_maxsize choose between the two on every call.
// In the SQL form, routelog_add and routelog_update walk the options of a message through
// routelog_lists_handle_option, which sorts them into the buffers of a routelog_lists_t. The
// buffers then become the statements of a routelog_write, which goes to the writer.
// routelog_updatestatus builds its single UPDATE directly, and routelog_find reads an entry back
// from whichever form is on. routelog_init comes first, routelog_load once the global database
// profile is set, and routelog_destroy last.
const int default_routelog_maxsize = DEFAULT_ROUTELOG_MAXSIZE;
QUZ_ATOMIC(int) routelog_maxsize{DEFAULT_ROUTELOG_MAXSIZE};
QUZ_ATOMIC(int) routelogdb{0};

namespace {

// 1 once the local store was opened, so that it is closed once.
bool local_open = false;

// Where an option goes when it has a column of `routelog`.
struct column_t {
  int key;
  const char *name;
  int type;            // value form (YRP_TYPE_...)
  const char *insert2; // a second column written with the same value on insert
  const char *update2; // ... on update
  // Value form of the second column, shared by insert2 and update2; it has no effect when both are
  // null.
  int type2;
  int minschema;       // the column exists from this schema version on
};

// Each option key appears once. STARTSECS fills startsecs on insert only, and ENDSECS fills
// endsecs on update only, so after some writes only the time column is current;
// routelogentry_loaddb therefore prefers the time columns when it reads.
constexpr column_t kColumns[] = {
    {YRP_KEY_SOURCEADDR, "sourceaddr", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_SOURCEADDRTON, "sourceaddrton", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_SOURCEADDRNPI, "sourceaddrnpi", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_DESTADDR, "destaddr", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_DESTADDRTON, "destaddrton", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_DESTADDRNPI, "destaddrnpi", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_DLR, "dlrvalue", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_MSGTYPE, "msgtype", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARCODE, "charcode", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_CONNECTOR, "inconnector", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_OUTCONNECTOR, "outconnector", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_SMSCID, "smscid", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_STARTSECS, "starttime", YRP_TYPE_TIME, "startsecs", nullptr, YRP_TYPE_INT64, 0},
    {YRP_KEY_STARTMSECS, "startmsecs", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_ENDSECS, "endtime", YRP_TYPE_TIME, nullptr, "endsecs", YRP_TYPE_INT, 0},
    {YRP_KEY_ENDMSECS, "endmsecs", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_NOTE, "note", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_REASON, "reason", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_PDUSEQMAX, "npdus", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_ORIGID, "origid", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_REASONTEXT, "reasontext", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARGE, "charge", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARGE_COST, "charge_cost", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARGE_RESELLER, "charge_reseller", YRP_TYPE_STRING, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARGE_PRICE_ID, "charge_price_id", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARGE_COST_PRICE_ID, "charge_cost_price_id", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_CHARGE_RESELLER_PRICE_ID, "charge_reseller_price_id", YRP_TYPE_INT, nullptr, nullptr, 0, 0},
    {YRP_KEY_MCC, "mcc", YRP_TYPE_INT, nullptr, nullptr, 0, 40},
    {YRP_KEY_MNC, "mnc", YRP_TYPE_INT, nullptr, nullptr, 0, 40},
    {YRP_KEY_DLR_MCC, "dlr_mcc", YRP_TYPE_INT, nullptr, nullptr, 0, 40},
    {YRP_KEY_DLR_MNC, "dlr_mnc", YRP_TYPE_INT, nullptr, nullptr, 0, 40},
};

// Returns null for an option without a column, which then becomes a candidate for a row of
// `messageoption`. The caller still has to compare minschema with the schema in use.
const column_t *find_column(int key)
{
  for (const column_t &c : kColumns)
    if (c.key == key)
      return &c;
  return nullptr;
}

// Options written as hexadecimal text in `messageoption`.
bool is_binary_option(int key)
{
  return key == YRP_KEY_UDH || key == YRP_KEY_HEADER || key == YRP_KEY_SMPP_PDU_HEADER ||
         key == YRP_KEY_SMPP_PDU_BODY || key == YRP_KEY_ORIGINAL_UDH;
}

// Options never written to `messageoption`.
bool is_never_option_row(int key)
{
  // In the walk of routelog_lists_handle_option only MESSAGE_NOT_PERSISTED is decided here,
  // because the other keys have returned before this check. Such an option keeps its state, as
  // nothing was written for it.
  return key == YRP_KEY_ID || key == YRP_KEY_REMOTEIP || key == YRP_KEY_STATUS ||
         key == YRP_KEY_MESSAGE || key == YRP_KEY_USERNAME || key == YRP_KEY_XUSERNAME ||
         key == YRP_KEY_MESSAGE_NOT_PERSISTED;
}

// Evaluated anew on each call, so that clearing routelogdb in routelog_load moves all later writes
// and lookups to the local store.
bool sql_form(void)
{
  return routelogdb > 0;
}

// The quoted, hexadecimal form of an option's bytes.
void append_hex_quoted(vbuf_t *sql, const yrp_option_t *option)
{
  int len = 0;
  const char *bytes = yrp_option_get2(option, &len);
  vbuf_appendbyte(sql, '\'');
  // A missing or empty value still leaves the two quotes, so the statement stays well formed with
  // an empty string. The bytes 0x05 0x00 become the four hexadecimal digits 0500 between the
  // quotes.
  if (bytes != nullptr && len > 0)
    vbuf_appendhex2(sql, bytes, len);
  vbuf_appendbyte(sql, '\'');
}

// Rows of `messageoption` and `messagebody` are keyed by the text form of the message id, whereas
// the insert into `routelog` uses the numeric one.
void append_id(routelog_lists_t *l, vbuf_t *sql)
{
  db_appendstring(l->dbh, sql, qe_id_s(l->qe));
}

// The verb has to end with a space, as in "DELETE FROM ", because nothing is put between it and
// the table name.
void append_table(vbuf_t *sql, const char *verb, const char *table)
{
  vbuf_append(sql, verb);
  db_appendtablename(sql, table);
}

// The message body: the statement of `messagebody` for an insert, a
// changed text or a deleted one.
void handle_body(routelog_lists_t *l, yrp_option_t *option)
{
  vbuf_init(&l->body_sql);
  // This test must come before the one for for_update: during the second walk of an update both
  // flags are set, and a deleted text has to give a DELETE rather than an UPDATE.
  if (l->deleted) {
    append_table(&l->body_sql, "DELETE FROM ", "messagebody");
    vbuf_append(&l->body_sql, " WHERE id=");
    append_id(l, &l->body_sql);
  } else if (l->for_update) {
    append_table(&l->body_sql, "UPDATE ", "messagebody");
    vbuf_append(&l->body_sql, " SET data=");
    append_hex_quoted(&l->body_sql, option);
    vbuf_append(&l->body_sql, " WHERE id=");
    append_id(l, &l->body_sql);
  } else {
    int len = 0;
    yrp_option_get2(option, &len);
    // An empty text gets no row on insert. body_sql then stays empty and add_external adds nothing
    // for it.
    if (len <= 0)
      return;
    // The row only: the writer joins the rows of many messages.
    vbuf_append(&l->body_sql, "(");
    append_id(l, &l->body_sql);
    vbuf_append(&l->body_sql, ", ");
    append_hex_quoted(&l->body_sql, option);
    vbuf_append(&l->body_sql, ")");
  }
}

void handle_column(routelog_lists_t *l, yrp_option_t *option, const column_t *c)
{
  // A deleted column is cleared: NULL for text, 0 otherwise (the quoting
  // does that for a deleted option).
  if (l->for_update) {
    // The leading comma is right because routelog_update_db places this text after "SET
    // status=...". In an update insert_sql holds "name=value" pairs and insert_sql_values is not
    // used.
    vbuf_append(&l->insert_sql, ", ");
    vbuf_append(&l->insert_sql, c->name);
    vbuf_append(&l->insert_sql, "=");
    db_appendquoted(l->dbh, &l->insert_sql, option, c->type);
    if (c->update2 != nullptr) {
      vbuf_append(&l->insert_sql, ", ");
      vbuf_append(&l->insert_sql, c->update2);
      vbuf_append(&l->insert_sql, "=");
      db_appendquoted(l->dbh, &l->insert_sql, option, c->type2);
    }
    return;
  }
  // On insert the names and the values grow in two separate buffers, so each name appended here
  // needs exactly one value at the same position, or all later values would land in the wrong
  // columns.
  vbuf_append(&l->insert_sql, ", ");
  vbuf_append(&l->insert_sql, c->name);
  vbuf_append(&l->insert_sql_values, ", ");
  db_appendquoted(l->dbh, &l->insert_sql_values, option, c->type);
  // STARTSECS, for example, adds ", starttime, startsecs" to the names and the same moment twice
  // to the values, once as a time and once as a 64-bit integer.
  if (c->insert2 != nullptr) {
    vbuf_append(&l->insert_sql, ", ");
    vbuf_append(&l->insert_sql, c->insert2);
    vbuf_append(&l->insert_sql_values, ", ");
    db_appendquoted(l->dbh, &l->insert_sql_values, option, c->type2);
  }
}

void append_option_value(routelog_lists_t *l, vbuf_t *sql, const yrp_option_t *option)
{
  if (is_binary_option(option->key))
    append_hex_quoted(sql, option);
  else
    db_appendquoted(l->dbh, sql, option, YRP_TYPE_STRING);
}

// One option without a column: a new row, a changed row or a deleted key.
void routelog_update_options(routelog_lists_t *l, yrp_option_t *option)
{
  // Deleted keys are only collected here, as a list such as "12, 15", so that add_external can
  // remove them all with a single DELETE ... IN.
  if (l->deleted) {
    if (l->delete_sql_values.len > 0)
      vbuf_append(&l->delete_sql_values, ", ");
    vbuf_appendint(&l->delete_sql_values, option->key);
    return;
  }
  // Only an option in state UPDATED is taken to have a row to change. Any other present option
  // falls through to the insert below, even when the message itself is being updated.
  if (l->for_update && option->state == YRP_STATE_UPDATED) {
    // Holds the middle of a statement, "SET data=... WHERE optionkey=N"; add_external puts the
    // UPDATE and table before it and the id condition after it. The list owns the row from
    // pbuf_append on, and routelog_lists_clear frees it.
    vbuf_t *row = vbuf_create(0, 0);
    vbuf_append(row, "SET data=");
    append_option_value(l, row, option);
    vbuf_append(row, " WHERE optionkey=");
    vbuf_appendint(row, option->key);
    pbuf_append(l->update_externals, row);
    return;
  }
  // Rows of several options are joined into one text, " (id, 5, 'x'), (id, 6, 'y')", which
  // add_external sends behind a single INSERT head.
  if (l->insert_external_sql.len > 0)
    vbuf_append(&l->insert_external_sql, ",");
  vbuf_append(&l->insert_external_sql, " (");
  append_id(l, &l->insert_external_sql);
  vbuf_append(&l->insert_external_sql, ", ");
  vbuf_appendint(&l->insert_external_sql, option->key);
  vbuf_append(&l->insert_external_sql, ", ");
  append_option_value(l, &l->insert_external_sql, option);
  vbuf_append(&l->insert_external_sql, ")");
}

/*
 * The connection values are quoted on. With the built-in driver it is one
 * that never opens: the driver then escapes with the client library
 * without a connection (DBH_FLAG_NOWAIT), so the threads that log never
 * wait for the database, for one another or for the pool. Another driver
 * (a plugin) quotes on a pooled connection, which it needs.
 */
mutex_t quoting_lock = MUTEX_INITIALIZER;
DBH *offline_quoting = nullptr;

// Returns null when there is no global profile or no handle can be had, and the callers then log
// nothing. Pass the result to release_quoting_handle and not to dbh_release, since it may be the
// shared offline handle.
DBH *quoting_handle()
{
  dbprofile_t *profile = globalprofile;
  if (profile == nullptr)
    return nullptr;
  {
    mutex_guard hold(&quoting_lock);
    // The offline handle is tied to the profile it was created from. Once a new configuration has
    // brought another profile, the old handle is dropped and a new one is made for the current
    // profile.
    if (offline_quoting != nullptr && offline_quoting->profile != profile) {
      dbh_free(offline_quoting);
      offline_quoting = nullptr;
    }
    if (offline_quoting == nullptr)
      offline_quoting = dbh_create_offline(profile);
    if (offline_quoting != nullptr)
      return offline_quoting;
  }
  // Reached when no offline handle could be created. The pooled connection is fetched outside the
  // block, after the lock is released, so waiting for the pool does not hold up other threads at
  // the lock.
  return dbh_fetch(profile);
}

void release_quoting_handle(DBH *dbh)
{
  // A handle with DBH_FLAG_NOWAIT is the shared one and stays in offline_quoting for the next
  // caller. Only a pooled connection is given back.
  if (dbh != nullptr && (dbh->flags & DBH_FLAG_NOWAIT) == 0)
    dbh_release(dbh);
}

// Called from routelog_destroy. Clearing the pointer lets a later quoting_handle create a new
// handle instead of returning the freed one.
void free_quoting_handle()
{
  mutex_guard hold(&quoting_lock);
  dbh_free(offline_quoting);
  offline_quoting = nullptr;
}

// Copies the buffer by its length, so the text handed to the writer does not depend on the vbuf,
// which the callers free right afterwards.
std::string text_of(const vbuf_t *v) { return std::string(vbuf_notnull(v), (size_t)vbuf_length(v)); }

void add_statement(routelog_write &w, const vbuf_t *sql)
{
  // An empty buffer adds no statement. The second string stays empty because the first one is
  // already a complete statement, unlike the head and rows that add_rows stores.
  if (sql->len > 0)
    w.statements.push_back({text_of(sql), std::string()});
}

// Stores the head, up to and including VALUES, apart from the parenthesised rows. Messages whose
// heads are the same text can thus share one INSERT, so the columns text has to end in VALUES and
// the rows must not repeat it.
void add_rows(routelog_write &w, const char *verb, const char *table, const char *columns, const vbuf_t *rows)
{
  vbuf_t head;
  vbuf_init0(&head);
  append_table(&head, verb, table);
  vbuf_append(&head, columns);
  std::string r = text_of(rows);
  // The option rows begin with a space, which is cut off here so that the rows start at their
  // first parenthesis. Text made of nothing but spaces is kept as it is.
  size_t start = r.find_first_not_of(' ');
  w.statements.push_back({text_of(&head), start == std::string::npos ? r : r.substr(start)});
  vbuf_freeptr(&head);
}

// The statements of `messageoption` and `messagebody` collected for an
// insert or an update.
void add_external(routelog_lists_t *l, routelog_write &w)
{
  // The deletion goes before the insert: if a key was removed and set again, a later DELETE would
  // take the new row away as well.
  if (l->delete_sql_values.len > 0) {
    vbuf_t sql;
    vbuf_init0(&sql);
    append_table(&sql, "DELETE FROM ", "messageoption");
    vbuf_append(&sql, " WHERE id=");
    append_id(l, &sql);
    vbuf_append(&sql, " AND optionkey IN (");
    vbuf_appendbuf(&sql, &l->delete_sql_values);
    vbuf_append(&sql, ")");
    add_statement(w, &sql);
    vbuf_freeptr(&sql);
  }
  if (l->insert_external_sql.len > 0)
    add_rows(w, "INSERT INTO ", "messageoption", " (id, optionkey, data) VALUES", &l->insert_external_sql);
  // Each changed option needs an UPDATE of its own, because both the value and the optionkey
  // differ from row to row.
  for (int i = 0; i < pbuf_size(l->update_externals); i++) {
    auto *row = static_cast<const vbuf_t *>(pbuf_getat(l->update_externals, i));
    vbuf_t sql;
    vbuf_init0(&sql);
    append_table(&sql, "UPDATE ", "messageoption");
    vbuf_append(&sql, " ");
    vbuf_appendbuf(&sql, row);
    vbuf_append(&sql, " AND id=");
    append_id(l, &sql);
    add_statement(w, &sql);
    vbuf_freeptr(&sql);
  }
  if (l->body_sql.len == 0)
    return;
  // For an update body_sql is a whole UPDATE or DELETE statement; for an insert handle_body leaves
  // only the row in it, which needs the head added here.
  if (l->for_update)
    add_statement(w, &l->body_sql);
  else
    add_rows(w, "INSERT INTO ", "messagebody", " (id, data) VALUES", &l->body_sql);
}

// Accepts the 8-4-4-4-12 form: 32 hexadecimal digits of either case plus four dashes makes 36
// characters, with the dashes at offsets 8, 13, 18 and 23.
bool is_uuid(const char *id, size_t n)
{
  if (n != 36)
    return false;
  for (size_t i = 0; i < n; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !isxdigit((unsigned char)id[i]))
      return false;
  }
  return true;
}

// Builds the row of `routelog` and then the option and body rows, and hands them to the writer as
// one routelog_write. The walk also marks the carried options as saved, which happens when the
// statement is built and not when the database has accepted it.
void routelog_add_db(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption)
{
  DBH *dbh = quoting_handle();
  if (dbh == nullptr)
    return;
  routelog_lists_t l;
  routelog_lists_init(&l, qe, dbh, 0, enable_messagebody, enable_messageoption);

  // The row is keyed by the numeric id (the column is a number).
  char number[24];
  // 24 bytes are enough: a 64-bit number takes at most 19 digits, a sign and the terminating zero.
  snprintf(number, sizeof number, "%lld", (long long)qe_id_i(qe));
  // The two buffers start without a comma, and everything added later begins with one. msgid and
  // status must therefore stay first in both, in the same order.
  vbuf_append(&l.insert_sql, "msgid, status");
  db_appendstring(dbh, &l.insert_sql_values, number);
  vbuf_append(&l.insert_sql_values, ", ");
  routelog_new_status_value(&l.insert_sql_values, status);

  qe_foreach_option(qe, routelog_lists_handle_option, &l);

  // CHARCODE lives in an integer slot, which has no text form: ask for
  // its number, or a set code would get a second charcode column and the
  // database would refuse the whole row.
  if (qe_option_getint(qe, YRP_KEY_CHARCODE, -1) < 0) {
    vbuf_append(&l.insert_sql, ", charcode");
    vbuf_append(&l.insert_sql_values, ", 0");
  }
  // The name is added after the walk because two different keys can supply it; this way the column
  // is named only once.
  if (l.username.len > 0) {
    vbuf_append(&l.insert_sql, ", username");
    vbuf_append(&l.insert_sql_values, ", ");
    db_appendstring2(dbh, &l.insert_sql_values, l.username.ptr, (int)l.username.len);
  }
  // When the walk met no destination address to carry, the column is written explicitly as an
  // empty string instead of being left out.
  if (!l.got_destaddr) {
    vbuf_append(&l.insert_sql, ", destaddr");
    vbuf_append(&l.insert_sql_values, ", ''");
  }
  if (outconname != nullptr) {
    vbuf_append(&l.insert_sql, ", outconnector");
    vbuf_append(&l.insert_sql_values, ", ");
    db_appendstring(dbh, &l.insert_sql_values, outconname);
  }

  routelog_write w;
  w.is_new = true;
  vbuf_t columns, row;
  vbuf_init0(&columns);
  vbuf_init0(&row);
  vbuf_append(&columns, " (");
  vbuf_appendbuf(&columns, &l.insert_sql);
  vbuf_append(&columns, ") VALUES");
  vbuf_append(&row, "(");
  vbuf_appendbuf(&row, &l.insert_sql_values);
  vbuf_append(&row, ")");
  // The column list is part of the head, so two messages carrying different sets of options get
  // different heads and their rows cannot stand behind the same INSERT.
  add_rows(w, "INSERT INTO ", "routelog", vbuf_tostring(&columns), &row);
  vbuf_freeptr(&columns);
  vbuf_freeptr(&row);

  add_external(&l, w);
  routelog_lists_clear(&l);
  // The handle goes back before the statements are queued. When it is a pooled connection, it is
  // not kept through routelog_writer_put.
  release_quoting_handle(dbh);
  routelog_writer_put(std::move(w));
}

void routelog_update_db(QE *qe, int status, const char *outconname, int enable_messagebody,
                        int enable_messageoption)
{
  // The text id goes into the WHERE clause below, so anything other than a UUID or a plain number
  // of up to 20 digits is refused before a statement is built or an option is marked as saved.
  if (!routelog_valid_id(qe_id_s(qe))) {
    xlog(XF_GENERAL + XL_ERROR, "%s: message id `%s' is not a valid id, not updated\n", __func__,
         qe_id_s(qe));
    return;
  }
  DBH *dbh = quoting_handle();
  if (dbh == nullptr)
    return;
  routelog_lists_t l;
  routelog_lists_init(&l, qe, dbh, 1, enable_messagebody, enable_messageoption);
  // The first walk takes the options that are present, the second the deleted ones. The deleted
  // flag has to be set between the two, as the handler decides by it which states to skip and
  // whether to write a value or remove it.
  qe_foreach_option2(qe, routelog_lists_handle_option, &l, 0);
  l.deleted = 1;
  qe_foreach_option2(qe, routelog_lists_handle_option, &l, 1);

  vbuf_t sql;
  vbuf_init0(&sql);
  append_table(&sql, "UPDATE ", "routelog");
  vbuf_append(&sql, " SET status=");
  // Status is always assigned first, so the SET list is never empty and the fragments in
  // insert_sql can all begin with a comma.
  routelog_new_status_value(&sql, status);
  if (outconname != nullptr) {
    vbuf_append(&sql, ", outconnector=");
    db_appendstring(dbh, &sql, outconname);
  }
  vbuf_appendbuf(&sql, &l.insert_sql);
  if (l.username.len > 0) {
    vbuf_append(&sql, ", username=");
    db_appendstring2(dbh, &sql, l.username.ptr, (int)l.username.len);
  }
  vbuf_append(&sql, " WHERE msgid=");
  db_appendstring(dbh, &sql, qe_id_s(qe));
  routelog_write w;
  add_statement(w, &sql);
  vbuf_freeptr(&sql);

  add_external(&l, w);
  routelog_lists_clear(&l);
  release_quoting_handle(dbh);
  routelog_writer_put(std::move(w));
}

// The option a column of the trace is read into; NULL values are left out.
void add_text(yrp_oh_t *oh, int key, const vbuf_t *v)
{
  if (v != nullptr)
    yrp_option_add2(oh, key, v->ptr, (int)v->len);
}

void add_int(yrp_oh_t *oh, int key, const vbuf_t *v)
{
  if (v != nullptr)
    yrp_option_addint(oh, key, vbuf_atoi(v, 0));
}

void add_time(yrp_oh_t *oh, int key, const vbuf_t *v)
{
  if (v != nullptr)
    yrp_option_addtime(oh, key, vbuf_atoi64(v, 0));
}

// Reads on a pooled connection, unlike the writing side, and so may wait for the database. Returns
// null when there is no connection or no such row; otherwise the caller owns the entry and frees
// it with routelogentry_free.
routelogentry_t *routelogentry_loaddb(const char *id)
{
  DBH *dbh = dbh_fetch(globalprofile);
  if (dbh == nullptr)
    return nullptr;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT msgid, startsecs, startmsecs, endsecs, endmsecs, status, username, "
                    "sourceaddr, destaddr, reason, note, smscid, inconnector, outconnector, "
                    "reasontext, npdus, msgtype, origid, unix_timestamp(starttime), "
                    "unix_timestamp(endtime), lastdlrsecs, charcode FROM ");
  db_appendtablename(&sql, "routelog");
  vbuf_append(&sql, " WHERE msgid=");
  db_appendstring(dbh, &sql, id);
  dbresult_t *result = dbh_fetch_sql(dbh, &sql, 3);
  dbh_release(dbh);
  vbuf_freeptr(&sql);

  routelogentry_t *entry = nullptr;
  dbrow_t row = dbresult_fetchrow(result);
  // The fields are read by position, 0 to 21 in the order of the SELECT, so a column added there
  // has to go at the end, or the indexes below and this count must change with it.
  if (row != nullptr && result->nfields >= 22) {
    entry = rle_create(id);
    yrp_oh_t *oh = &entry->oh;
    // starttime wins over startsecs because an update of the option rewrites only starttime.
    // startsecs serves when the time column is NULL.
    if (row[18] != nullptr)
      add_time(oh, YRP_KEY_STARTSECS, row[18]);
    else
      add_time(oh, YRP_KEY_STARTSECS, row[1]);
    add_int(oh, YRP_KEY_STARTMSECS, row[2]);
    // endtime is preferred for a similar reason: an insert that carries the end time fills endtime
    // but not endsecs.
    if (row[19] != nullptr)
      add_time(oh, YRP_KEY_ENDSECS, row[19]);
    else
      add_time(oh, YRP_KEY_ENDSECS, row[3]);
    add_int(oh, YRP_KEY_ENDMSECS, row[4]);
    add_int(oh, YRP_KEY_STATUS, row[5]);
    add_text(oh, YRP_KEY_USERNAME, row[6]);
    add_text(oh, YRP_KEY_SOURCEADDR, row[7]);
    add_text(oh, YRP_KEY_DESTADDR, row[8]);
    add_text(oh, YRP_KEY_REASON, row[9]);
    add_text(oh, YRP_KEY_NOTE, row[10]);
    add_text(oh, YRP_KEY_SMSCID, row[11]);
    add_text(oh, YRP_KEY_CONNECTOR, row[12]);
    add_text(oh, YRP_KEY_OUTCONNECTOR, row[13]);
    add_text(oh, YRP_KEY_REASONTEXT, row[14]);
    add_int(oh, YRP_KEY_PDUSEQMAX, row[15]);
    add_int(oh, YRP_KEY_MSGTYPE, row[16]);
    add_int(oh, YRP_KEY_ORIGID, row[17]);
    add_time(oh, YRP_KEY_LASTDLRSECS, row[20]);
    add_int(oh, YRP_KEY_CHARCODE, row[21]);
    yrp_oh_saved(oh);
    xlog(XF_GENERAL + XL_DEBUG, "%s: loaded routelogentry %s, username %s, status %s\n", __func__,
         id, row[6] != nullptr ? vbuf_notnull(row[6]) : "",
         row[5] != nullptr ? vbuf_notnull(row[5]) : "");
  }
  dbresult_free(result);
  return entry;
}

} // namespace

/* ---- settings and life cycle ---------------------------------------------- */

void routelog_refresh(dynconf3_t *conf)
{
  // Settings are read into locals first, so that the globals receive final values and no reader
  // sees the configured size before the SQL form has replaced it.
  int size = (int)dynconf3_get_long_value(conf, CONF_ROUTELOGSIZE, default_routelog_maxsize);
  int db = (int)dynconf3_get_long_value(conf, CONF_ROUTELOGDB, 0);
  // The SQL form is on whatever ROUTELOGSIZE says.
  if (db > 0)
    size = 100;
  routelog_maxsize = size;
  routelogdb = db;
  routelog_writer_set_node((int)dynconf3_get_long_value(conf, CONF_NODEID, 0));
  xlog(XF_GENERAL + XL_DEBUG, "%s: routelog size=%d\n", __func__, size);
}

// Opens the local store only when the SQL form is off. With ROUTELOGDB set it returns 0 without
// touching the store, and routelog_load may still open it later.
int routelog_init(dynconf3_t *conf)
{
  routelog_refresh(conf);
  if (sql_form())
    return 0;
  int rc = qeinfo_db_init();
  local_open = rc == 0;
  return rc;
}

// Checks that the SQL form can really be used, by fetching one connection from the global profile.
// It needs globalprofile to be set already, otherwise it turns the SQL form off.
void routelog_load(void)
{
  if (!sql_form())
    return;
  const char *reason = nullptr;
  if (globalprofile == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Can't use ROUTELOGDB without DBPROFILE\n", __func__);
    reason = "no profile";
  } else {
    DBH *dbh = dbh_fetch(globalprofile);
    if (dbh == nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Can't find handler for the global database queue, ROUTELOGDB ignored!\n",
           __func__);
      reason = "no handle";
    }
    dbh_release(dbh);
  }
  if (reason == nullptr)
    return;
  // The SQL form is off: the local store keeps the log instead, sized by
  // ROUTELOGSIZE, so that status queries still find recent messages.
  routelogdb = 0;
  // routelog_refresh had put 100 in place of the configured size, so the real ROUTELOGSIZE is read
  // again here. With a size of 0 the store stays closed and the log is off.
  routelog_maxsize = (int)dynconf3_get_long_value(nullptr, CONF_ROUTELOGSIZE, default_routelog_maxsize);
  if (!local_open && routelog_maxsize > 0)
    local_open = qeinfo_db_init() == 0;
}

void routelog_flush(void)
{
  if (local_open)
    qeinfo_db_flush();
}

// Waits up to msecs milliseconds for the writer. It concerns the SQL form, as routelog_flush
// concerns only the local store.
int routelog_sync(int msecs)
{
  return routelog_writer_sync(msecs);
}

void routelog_destroy(void)
{
  // What waits for the database gets ten seconds to be written.
  routelog_writer_stop(10000);
  // Comes after the writer has been stopped. The flag is cleared at the end so that a second call
  // does not shut the local store down again.
  free_quoting_handle();
  if (local_open)
    qeinfo_db_shutdown();
  local_open = false;
}

/* ---- writing -------------------------------------------------------------- */

void routelog_add(QE *qe, int status, const char *outconname, int enable_messagebody,
                  int enable_messageoption)
{
  // A size of 0 turns the whole log off. The SQL form passes this test because routelog_refresh
  // sets the size to 100 for it.
  if (qe == nullptr || routelog_maxsize == 0)
    return;
  // An option that is already stored means the message has been logged before, so its row is
  // changed instead of a second one being inserted.
  if (qe_has_stored_option(qe) != 0) {
    routelog_update(qe, status, outconname, enable_messagebody, enable_messageoption);
    return;
  }
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, 0);
  if (msgtype == YRP_MSGTYPE_QUERY_RESP || msgtype == YRP_MSGTYPE_TUNNEL_DLR)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: id=%s status=%d\n", __func__, qe_id_s(qe), status);
  if (sql_form()) {
    routelog_add_db(qe, status, outconname, enable_messagebody, enable_messageoption);
    return;
  }
  qeinfo_db_update(qe, status);
  // Only adding trims the local store; routelog_update leaves its size alone. The start time of
  // the new message is passed along, or 0 when it has none.
  qeinfo_db_trim(routelog_maxsize, (time_t)qe_option_gettime(qe, YRP_KEY_STARTSECS, 0));
}

void routelog_update(QE *qe, int status, const char *outconname, int enable_messagebody,
                     int enable_messageoption)
{
  if (qe == nullptr || routelog_maxsize == 0 || (qe->flags & QE_FLAG_MERGED_PART) != 0)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: id=`%s' status=%d flags=0x%02x\n", __func__, qe_id_s(qe), status,
       qe->flags);
  if (sql_form()) {
    routelog_update_db(qe, status, outconname, enable_messagebody, enable_messageoption);
    return;
  }
  qeinfo_db_update(qe, status);
}

// Records the status from a delivery report, knowing only the message id and not the message
// itself. The local store takes just the status, while the SQL row also gets the time of the
// report and whichever other values the report carries.
void routelog_updatestatus(const char *id, const dlrinfo_t *info)
{
  if (id == nullptr || info == nullptr || routelog_maxsize == 0)
    return;
  if (!sql_form()) {
    qeinfo_db_set_status(id, info->status);
    return;
  }
  if (!routelog_valid_id(id)) {
    xlog(XF_GENERAL + XL_WARNING, "%s: `%.40s' is not a message id, report status not logged\n",
         __func__, id);
    return;
  }
  DBH *dbh = quoting_handle();
  if (dbh == nullptr)
    return;
  time_t secs = 0;
  long msecs = 0;
  xgettime(&secs, &msecs);

  vbuf_t sql;
  vbuf_init0(&sql);
  append_table(&sql, "UPDATE ", "routelog");
  vbuf_append(&sql, " SET status=");
  routelog_new_status_value(&sql, info->status);
  vbuf_append(&sql, ", lastdlrsecs=");
  vbuf_appendint64(&sql, (int64_t)secs);
  vbuf_append(&sql, ", lastdlrmsecs=");
  vbuf_appendint(&sql, msecs);
  // A negative bufferedstatus means that the report has none, so the stored value is left as it
  // was. 0 is a real value and is written. For npdus, 0 too counts as absent.
  if (info->bufferedstatus >= 0) {
    vbuf_append(&sql, ", bufferedstatus=");
    vbuf_appendint(&sql, info->bufferedstatus);
  }
  if (info->npdus > 0) {
    vbuf_append(&sql, ", npdus=");
    vbuf_appendint(&sql, info->npdus);
  }
  // An orphaned message also gets the current time as its end. endtime, endsecs and endmsecs are
  // set together from the same clock reading, so they agree.
  if (info->status == YRP_STATUS_ORPHANED) {
    yrp_option_t end;
    yrp_option_init_time(&end, YRP_KEY_ENDSECS, (int64_t)secs);
    vbuf_append(&sql, ", endtime=");
    db_appendquoted(dbh, &sql, &end, YRP_TYPE_TIME);
    vbuf_append(&sql, ", endsecs=");
    vbuf_appendint64(&sql, (int64_t)secs);
    vbuf_append(&sql, ", endmsecs=");
    vbuf_appendint(&sql, msecs);
    yrp_option_clear(&end);
  }
  vbuf_append(&sql, " WHERE msgid=");
  db_appendstring(dbh, &sql, id);
  release_quoting_handle(dbh);
  routelog_write w;
  add_statement(w, &sql);
  vbuf_freeptr(&sql);
  routelog_writer_put(std::move(w));
}

// Returns an entry the caller must free with routelogentry_free, or null when the id is unknown or
// does not look like one. From the local store the entry carries only the status and, if recorded,
// the user name.
routelogentry_t *routelog_find(const char *id)
{
  if (id == nullptr)
    return nullptr;
  if (sql_form()) {
    if (!routelog_valid_id(id)) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: `%.40s' is not a message id\n", __func__, id);
      return nullptr;
    }
    // What was logged before the question is answered too, unless the
    // database is away (then it is not read either).
    routelog_writer_sync(2000);
    return routelogentry_loaddb(id);
  }
  qeinfo_t info;
  qeinfo_init(&info);
  routelogentry_t *entry = nullptr;
  if (qeinfo_db_find(id, &info) == 1) {
    entry = rle_create(id);
    yrp_option_addint(&entry->oh, YRP_KEY_STATUS, (int)info.status);
    if (info.username.len > 0)
      yrp_option_addbuf(&entry->oh, YRP_KEY_USERNAME, &info.username);
    yrp_oh_saved(&entry->oh);
  }
  qeinfo_destroy(&info);
  return entry;
}

/* ---- statement building --------------------------------------------------- */

void routelog_new_status_value(vbuf_t *sql, int status)
{
  if (status < YRP_STATUS_ORPHANED) {
    vbuf_appendint(sql, status);
    return;
  }
  // A late status of this range does not overwrite a stored one below 8. With 3 in the row the
  // CASE yields 3 and the row keeps it; with 9 in the row the new status is written.
  vbuf_append(sql, "CASE WHEN status<8 THEN status ELSE ");
  vbuf_appendint(sql, status);
  vbuf_append(sql, " END");
}

// Accepts a UUID or 1 to 20 decimal digits, 20 being the length of the largest unsigned 64-bit
// number. "12345" passes; "", "12a", "-5" and a number of 21 digits do not.
int routelog_valid_id(const char *id)
{
  if (id == nullptr)
    return 0;
  size_t n = strlen(id);
  if (n == 0)
    return 0;
  if (is_uuid(id, n))
    return 1;
  if (n > 20)
    return 0;
  for (size_t i = 0; i < n; i++)
    if (!isdigit((unsigned char)id[i]))
      return 0;
  return 1;
}

// Prepares the buffers for one message. The lists only borrow qe and dbh, which must stay valid
// until the statements are built; each init needs a matching routelog_lists_clear.
void routelog_lists_init(routelog_lists_t *lists, QE *qe, DBH *dbh, int for_update,
                         int enable_messagebody, int enable_messageoption)
{
  memset(lists, 0, sizeof *lists);
  lists->qe = qe;
  lists->dbh = dbh;
  lists->for_update = for_update;
  lists->enable_messagebody = enable_messagebody;
  lists->enable_messageoption = enable_messageoption;
  // The list gets vbuf_destroy as its free function, so freeing it also frees the rows that
  // routelog_update_options has put into it.
  lists->update_externals = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  vbuf_init0(&lists->username);
  vbuf_init0(&lists->insert_sql);
  vbuf_init0(&lists->body_sql);
  vbuf_init0(&lists->insert_external_sql);
  vbuf_init0(&lists->insert_sql_values);
  vbuf_init0(&lists->update_sql);
  vbuf_init0(&lists->delete_sql_values);
}

// Frees the buffers but neither the message nor the handle. Whatever the writer needs must have
// been copied out before, as add_external does.
void routelog_lists_clear(routelog_lists_t *lists)
{
  if (lists == nullptr)
    return;
  pbuf_free(lists->update_externals);
  lists->update_externals = nullptr;
  vbuf_freeptr(&lists->username);
  vbuf_freeptr(&lists->insert_sql);
  vbuf_freeptr(&lists->body_sql);
  vbuf_freeptr(&lists->insert_external_sql);
  vbuf_freeptr(&lists->insert_sql_values);
  vbuf_freeptr(&lists->update_sql);
  vbuf_freeptr(&lists->delete_sql_values);
}

// Called for each option of a message, it sends the option to one place: the body, the user name,
// a column or an option row. An option that is handled becomes SAVED, so a later walk over present
// options does not write it again.
void routelog_lists_handle_option(yrp_option_t *option, void *arg)
{
  auto *l = static_cast<routelog_lists_t *>(arg);
  // A present option is carried unless it is saved already; a deleted one
  // only when a stored copy of it may exist.
  if (l->deleted ? option->state == YRP_STATE_NEW : option->state == YRP_STATE_SAVED)
    return;
  int key = option->key;
  // Keeps routelog_add_db from naming destaddr a second time with an empty value.
  if (key == YRP_KEY_DESTADDR && !l->deleted)
    l->got_destaddr = 1;
  if (key == YRP_KEY_ID || key == YRP_KEY_REMOTEIP || key == YRP_KEY_STATUS)
    return;
  if (key == YRP_KEY_MESSAGE) {
    // With bodies switched off the option returns with its state unchanged, so it is not mistaken
    // for one that was stored.
    if (!l->enable_messagebody)
      return;
    handle_body(l, option);
    yrp_option_setstate(option, YRP_STATE_SAVED);
    return;
  }
  if (key == YRP_KEY_USERNAME || key == YRP_KEY_XUSERNAME) {
    int len = 0;
    const char *name = yrp_option_get2(option, &len);
    if (!l->deleted && name != nullptr && len > 0) {
      vbuf_init(&l->username);
      vbuf_append2(&l->username, name, len);
    }
    yrp_option_setstate(option, YRP_STATE_SAVED);
    return;
  }
  const column_t *c = find_column(key);
  // A column newer than the database counts as no column. With schema 39 YRP_KEY_MCC, which needs
  // 40, goes on to become a row of `messageoption` if these are enabled; from 40 on it fills mcc.
  if (c != nullptr && globalprofile_schema >= c->minschema) {
    handle_column(l, option, c);
    yrp_option_setstate(option, YRP_STATE_SAVED);
    return;
  }
  if (is_never_option_row(key) || !l->enable_messageoption)
    return;
  routelog_update_options(l, option);
  yrp_option_setstate(option, YRP_STATE_SAVED);
}

// Joins the parts with ") VALUES (", so sql has to end inside its open column list, as in "INSERT
// INTO t (a, b", and values must come without parentheses. Both are copied and remain the
// caller's.
void routelog_enqueue(DBH *dbh, const vbuf_t *sql, const vbuf_t *values)
{
  vbuf_t statement;
  vbuf_init0(&statement);
  vbuf_appendbuf(&statement, sql);
  vbuf_append(&statement, ") VALUES (");
  vbuf_appendbuf(&statement, values);
  vbuf_append(&statement, ")");
  (void)dbh;
  routelog_write w;
  add_statement(w, &statement);
  vbuf_freeptr(&statement);
  routelog_writer_put(std::move(w));
}

// The entry holds its own copy of the id, and a null id becomes an empty string, so entry->id can
// be read without a check. Free the entry with routelogentry_free.
routelogentry_t *rle_create(const char *id)
{
  auto *entry = static_cast<routelogentry_t *>(kjo_calloc(1, sizeof(routelogentry_t)));
  entry->id = xstrdup(id != nullptr ? id : "");
  yrp_oh_init(&entry->oh, 15);
  return entry;
}

// Accepts null. The id and the options are released before the entry that holds them.
void routelogentry_free(routelogentry_t *entry)
{
  if (entry == nullptr)
    return;
  kjo_free(entry->id);
  yrp_oh_destroy(&entry->oh);
  kjo_free(entry);
}
