/*
 * yrpserver_admin.cpp - the own protocol's administration and status
 * operations: connector, database, plugin, group and replication status,
 * refresh and reload, queue listings, message queries, deletes, moves and
 * reschedules, holds, force closes and raw SQL.
 *
 * Status replies are flat option lists in which a repeating key starts a
 * new group: CONNECTOR or NAME a row, INSTANCE a sub-row. The session loop
 * has checked logon and the operation's permission before any handler
 * runs; handlers limited to the user's own messages widen with their own
 * permission bit. Connector and instance lists are copied before they are
 * walked, and the queues take their own locks.
 */
#include "yrpserver.h"
#include "admin_ops.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "accessuser.h"
#include "orvane.h"
#include "plugin.h"
#include "queues.h"
#include "queuetype.h"
#include "routelog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Turns a request's number into its reply's number. The code counts only when oh is null, so a
// handler that passes a list must have put RETCODE into it itself if the client is to see one.
void post(yrp_session_t *s, int op, const yrp_oh_t *oh, int code = 0)
{
  yrp_post_operation(s->cc, op + YRP_OP_RESPONSE, oh, code);
}

// Options carry text, so the value is sent with exactly two decimals: 1.5 becomes "1.50" and 0
// becomes "0.00".
void add_double(yrp_oh_t *oh, int key, double value)
{
  char text[64];
  snprintf(text, sizeof text, "%.2f", value);
  yrp_option_add(oh, key, text);
}

/* One entry of a queue listing: ID, then copies of its options. The
 * entry's options hold its id as well; a second ID would start a second
 * entry for every reader, so the copy leaves it out. */
void list_entry(QE *qe, void *arg)
{
  auto *oh = static_cast<yrp_oh_t *>(arg);
  yrp_option_add(oh, YRP_KEY_ID, qe_id_s(qe));
  // Remembers where this entry's copies begin. In a reply that held only RETCODE, the ID added
  // above sits at index 1 and first is 2, so the loop below spares that ID and those of earlier
  // entries.
  int first = oh->noptions;
  qe_copy_to_oh(qe, oh);
  for (int i = first; i < oh->noptions; i++)
    if (oh->options[i]->key == YRP_KEY_ID)
      yrp_option_setdeleted(oh->options[i], 1);
}

// Shared by the connector queue and the orphan listing, which differ only in connectorname: null
// selects the orphans. The reply runs RETCODE, the entries, then the count, which is known only
// after the collection has finished.
void queue_listing(yrp_session_t *s, int op, const char *connectorname)
{
  yrp_oh_t reply;
  yrp_oh_init(&reply, 20);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, YRP_RC_OK);
  // QUEUESIZE has two meanings here: in the request it is the largest number of entries wanted,
  // 100 when absent, and in the reply it is the number the collection returned.
  int maxsize = yrp_oh_getint(&s->oh, YRP_KEY_QUEUESIZE, 100);
  const char *user = vbuf_length(&s->requser) > 0 ? vbuf_notnull(&s->requser) : nullptr;
  int n = connectorqueue_collect(s->ct, connectorname, user, maxsize, list_entry, &reply);
  yrp_option_addint(&reply, YRP_KEY_QUEUESIZE, n);
  post(s, op, &reply);
  yrp_oh_destroy(&reply);
}

struct db_count_t {
  yrp_oh_t *oh;
  int n;
};

// Writes one plugin thread as a sub-row. INSTANCE has to come first because it opens the sub-row,
// and CONNECTORNAME is left out when the thread has no name to report, so readers must not expect
// it.
void yrp_genplugininfo_thread(int instance, int state, const char *ccname, void *arg)
{
  auto *oh = static_cast<yrp_oh_t *>(arg);
  yrp_option_addint(oh, YRP_KEY_INSTANCE, instance);
  yrp_option_addint(oh, YRP_KEY_STATE, state);
  if (ccname != nullptr)
    yrp_option_add(oh, YRP_KEY_CONNECTORNAME, ccname);
}

// Writes one plugin as a row opened by NAME. A plugin without a queue or a queue name is skipped
// whole, since values sent without a NAME would be read as part of the plugin before it.
void yrp_genplugininfo_one(void *plugin, void *arg)
{
  auto *config = static_cast<http_pluginconfig_t *>(plugin);
  auto *oh = static_cast<yrp_oh_t *>(arg);
  if (config == nullptr || config->queue == nullptr || config->queue->name == nullptr)
    return;
  yrp_option_add(oh, YRP_KEY_NAME, config->queue->name);
  yrp_option_addint(oh, YRP_KEY_INSTANCES, config->queue->instances);
  yrp_option_addint(oh, YRP_KEY_QUEUESIZE, pluginconfig_waiting(config));
  // The plugin's own averages must be added before the threads are walked; after the first
  // INSTANCE they would be taken for that thread's values.
  yrp_add_qstats(oh, pluginconfig_qstats(config), xgetsecs2(__func__));
  pluginconfig_foreach_thread(config, yrp_genplugininfo_thread, oh);
}

} // namespace

extern "C" {

// Adds the 1, 5 and 15 minute averages, in that order. Missing statistics still give three options
// of "0.00", so each row and sub-row that calls this has the same shape.
void yrp_add_qstats(yrp_oh_t *oh, qstats_t *qstats, time_t now)
{
  const qstats_duration_t durations[] = {DURATION_1MIN, DURATION_5MIN, DURATION_15MIN};
  // Paired with durations by index: an entry added to or moved in one array needs the same change
  // in the other, and the loop bound must follow.
  const int keys[] = {YRP_KEY_QSTATS1, YRP_KEY_QSTATS5, YRP_KEY_QSTATS15};
  for (int i = 0; i < 3; i++)
    add_double(oh, keys[i], qstats != nullptr ? qstats_calc_average(qstats, durations[i], now) : 0.0);
}

void yrp_genconnectorinfo(connectorthread_t *ct, connector_t *c, yrp_oh_t *oh)
{
  // Prefers the time the thread already holds and reads the clock only without a thread. One value
  // serves the queue size and the averages, so they all refer to the same moment.
  time_t now = ct != nullptr ? ct->now.tv_sec : xgetsecs2(__func__);
  // CONNECTOR opens the row and must stay the first option; everything that describes the
  // connector as a whole has to be added before the caller appends the INSTANCE sub-rows.
  yrp_option_add(oh, YRP_KEY_CONNECTOR, c->name);
  yrp_option_addint(oh, YRP_KEY_TYPE, c->type);
  yrp_option_addint(oh, YRP_KEY_PROTOCOL, c->protocol);
  yrp_option_addint(oh, YRP_KEY_INSTANCES, c->instances);
  int inuse = 0, maxinuse = 0;
  connector_instances_inuse(c, &inuse, &maxinuse);
  yrp_option_addint(oh, YRP_KEY_INSTANCES_INUSE, inuse);
  yrp_option_addint(oh, YRP_KEY_MAXINSTANCES, maxinuse);
  yrp_option_addint(oh, YRP_KEY_STATE, connector_getstate(c));
  yrp_option_addint(oh, YRP_KEY_QUEUESIZE, connector_queuesize(c, now, 0));
  yrp_add_qstats(oh, c->qstats, now);
  // A negative limit is not sent at all, while a limit of 0 is. The soft limit below follows the
  // same rule, so an absent key and a zero mean different things to the reader.
  if (c->maxqueuesize >= 0)
    yrp_option_addint(oh, YRP_KEY_MAXQUEUESIZE, c->maxqueuesize);
  if (c->maxqueuesize_soft >= 0)
    yrp_option_addint(oh, YRP_KEY_MAXQUEUESIZE_SOFT, c->maxqueuesize_soft);
}

void yrp_getinstances(connectorthread_t *ct, connector_t *c, yrp_oh_t *oh, const char *viewer, int admin)
{
  time_t now = ct != nullptr ? ct->now.tv_sec : xgetsecs2(__func__);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: %s fetch data for instances\n", __func__, c->name);
  admin_foreach_instance(c, [&](const admin_instance_t &one) {
    yrp_option_addint(oh, YRP_KEY_INSTANCE, one.cc->instance);
    yrp_option_addint(oh, YRP_KEY_STATE, one.state);
    // MODE is sent only for a bound instance with a positive bind type; in other states the key is
    // absent rather than 0.
    if (one.state == KJOTHREADSTATE_BOUND && one.bindtype > 0)
      yrp_option_addint(oh, YRP_KEY_MODE, one.bindtype);
    // Who is connected from where belongs to that user: others see the
    // session counted, an administrator sees every one.
    const bool own = viewer != nullptr && *viewer != '\0' && one.username == viewer;
    // Withheld details leave no placeholder: the sub-row still has its INSTANCE, STATE and
    // averages, so counts stay right for a viewer who may not see the user.
    if (admin || own) {
      if (one.has_remote)
        yrp_option_add(oh, YRP_KEY_REMOTEIP, one.remoteip.c_str());
      if (!one.username.empty())
        yrp_option_add2(oh, YRP_KEY_USERNAME, one.username.data(), (int)one.username.size());
    }
    // Only a session the proxy pairs has a partner to name; every
    // instance carries the pairing record, used or not.
    if (one.cc->proxyinfo != nullptr && cc_getproxystate(one.cc) != PROXY_FREE) {
      // The partner can be missing, or have no name, even though the pairing state is not free.
      // PROXY is then still sent, with a fixed word in place of the name, so the instance shows as
      // paired.
      connectorchild_t *partner = connector_getmyproxycc(one.cc);
      yrp_option_add(oh, YRP_KEY_PROXY, partner != nullptr && partner->nameno != nullptr ? partner->nameno
                                                                                          : "disconnecting");
    }
    yrp_add_qstats(oh, one.cc->qstats, now);
  });
}

// Reports one connector when CONNECTOR is given and all live ones otherwise. A name that matches
// nothing is refused before a reply list is built, so it can't be mistaken for an empty result.
void yrp_handle_get_connector_info(yrp_session_t *s)
{
  const char *name = yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR);
  if (name != nullptr && connector_getbyname(name) == nullptr) {
    post(s, YRP_OP_GETCONNECTORINFO, nullptr, YRP_RC_UNKNOWN);
    return;
  }
  CCLOG(s->cc, XL_DEBUG, "%s", name != nullptr ? name : "all connectors");
  if (name != nullptr)
    yrp_profile_note(s, " for connector ", name);
  std::vector<connector_t *> list = admin_live_connectors(name);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 20);
  const int admin = yrp_permitted(s, PERM_LEVEL_ADMIN);
  for (connector_t *c : list) {
    yrp_genconnectorinfo(s->ct, c, &reply);
    // Each connector's instances follow its own row directly; collecting all rows first would
    // attach every sub-row to the last connector. The viewer is the name the session logged on
    // with.
    yrp_getinstances(s->ct, c, &reply, vbuf_notnull(&s->ct->username), admin);
  }
  // This list holds no RETCODE: a successful reply consists of the CONNECTOR groups alone, and
  // only the refusal above carries a code.
  post(s, YRP_OP_GETCONNECTORINFO, &reply);
  yrp_oh_destroy(&reply);
}

// Serves both refresh and reload; the operation number picks which one admin_reload performs and
// which reply number goes out. The log lines captured meanwhile are returned to the client, one
// MESSAGE each, after RETCODE.
void yrp_do_reload(yrp_session_t *s, int operation)
{
  pbuf_t *lines = nullptr;
  int rc = admin_reload(s->cc, operation == YRP_OP_REFRESH, &lines);
  CCLOG(s->cc, XL_DEBUG2, "%s captured %d log messages", yrp_opname(operation), pbuf_size(lines));
  yrp_oh_t reply;
  yrp_oh_init(&reply, 2 + pbuf_size(lines));
  yrp_option_addint(&reply, YRP_KEY_RETCODE, rc);
  for (int i = 0; i < pbuf_size(lines); i++) {
    const char *text = static_cast<const char *>(pbuf_getat(lines, i));
    int len = text != nullptr ? (int)strlen(text) : 0;
    // Shortens the length instead of changing the captured text: "done" followed by a blank, CR
    // and LF goes from 7 to 4. A line of only white space ends at 0 and is still sent as an empty
    // MESSAGE.
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t' || text[len - 1] == '\r' ||
                       text[len - 1] == '\n'))
      len--;
    yrp_option_add2(&reply, YRP_KEY_MESSAGE, text != nullptr ? text : "", len);
  }
  pbuf_free(lines);
  post(s, operation, &reply);
  yrp_oh_destroy(&reply);
}

void yrp_handle_get_connector_queue(yrp_session_t *s)
{
  const char *name = yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR);
  // The name must be checked here, because a null name handed to queue_listing would list the
  // orphans instead of reporting the missing option.
  if (name == nullptr) {
    post(s, YRP_OP_GETCONNECTORQUEUE, nullptr, YRP_RC_MISSING);
    return;
  }
  yrp_profile_note(s, " for connector ", name);
  queue_listing(s, YRP_OP_GETCONNECTORQUEUE, name);
}

void yrp_handle_get_orphans(yrp_session_t *s)
{
  queue_listing(s, YRP_OP_GETORPHANS, nullptr);
}

// Looks in the route log first and asks the connectors only when there is no trace there. The
// caller's name and permission go along to that second search. Nothing is added to reply when a
// trace is denied.
int connector_query_message(yrp_session_t *s, const char *id, yrp_oh_t *reply)
{
  int isadmin = yrp_permitted(s, PERM_ANY_MESSAGE);
  const char *user = vbuf_notnull(&s->ct->username);
  routelogentry_t *entry = routelog_find(id);
  if (entry == nullptr)
    return connector_query(s->cc, id, reply, user, isadmin);
  if (yrp_oh_getint(&entry->oh, YRP_KEY_STATUS, 0) == YRP_STATUS_RELAYED)
    CCLOG(s->cc, XL_DEBUG, "message %s relayed", id);
  const char *owner = yrp_oh_get(&entry->oh, YRP_KEY_USERNAME);
  int rc = YRP_RC_OK;
  // A session without a user name has no rights, so it never sees a trace
  // that names its owner.
  if (!isadmin && owner != nullptr && strcmp(owner, user) != 0)
    rc = YRP_RC_DENIED;
  else
    yrp_oh_copy(id, &entry->oh, reply);
  // Released on both the denied and the copied path, and only after the owner comparison and the
  // copy have finished reading the entry's options.
  routelogentry_free(entry);
  return rc;
}

void yrp_handle_query_message(yrp_session_t *s)
{
  const char *id = yrp_oh_get(&s->oh, YRP_KEY_ID);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 20);
  // Stands when the request has no ID, so that case gets the same answer as an unknown message.
  // RETCODE is added after the query and therefore follows the message's options.
  int rc = YRP_RC_NO_MESSAGE;
  if (id != nullptr) {
    yrp_profile_note(s, " for message ", id);
    rc = connector_query_message(s, id, &reply);
  }
  yrp_option_addint(&reply, YRP_KEY_RETCODE, rc);
  post(s, YRP_OP_QUERYMESSAGE, &reply);
  yrp_oh_destroy(&reply);
}

// The options choose the scope, narrowest first: an ID deletes that message even if CONNECTOR is
// given too, a CONNECTOR alone empties its queue, and neither clears the orphans. The result is
// sent as a bare code.
void yrp_handle_delete_message(yrp_session_t *s)
{
  int isadmin = yrp_permitted(s, PERM_DELETE_ANY);
  const char *user = vbuf_notnull(&s->ct->username);
  const char *id = yrp_oh_get(&s->oh, YRP_KEY_ID);
  const char *name = yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR);
  int rc;
  if (id != nullptr) {
    rc = connector_delete_message(s->cc, id, user, isadmin);
  } else if (name != nullptr) {
    // Emptying a connector's queue takes the right to delete other users'
    // messages: without it the queue would be left holding theirs while
    // the answer said it was emptied.
    connector_t *c = connector_getbyname(name);
    if (!isadmin)
      rc = YRP_RC_DENIED;
    else
      rc = c != nullptr ? connector_deletemessages(c, user, isadmin) : -1;
  } else {
    rc = orphans_clear(s->cc);
  }
  post(s, YRP_OP_DELETEMESSAGE, nullptr, rc);
}

void yrp_handle_connector_hold(yrp_session_t *s)
{
  const char *name = yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR);
  if (name == nullptr) {
    post(s, YRP_OP_CONNECTORHOLD, nullptr, YRP_RC_MISSING);
    return;
  }
  connector_t *c = connector_getbyname(name);
  if (c == nullptr) {
    post(s, YRP_OP_CONNECTORHOLD, nullptr, YRP_RC_UNKNOWN);
    return;
  }
  // An absent STATUS counts as 0. The value used is echoed in the reply, so the client can see
  // which state was requested on its behalf.
  int status = yrp_oh_getint(&s->oh, YRP_KEY_STATUS, 0);
  connector_hold(s->cc, c, status);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 2);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, YRP_RC_OK);
  yrp_option_addint(&reply, YRP_KEY_STATUS, status);
  post(s, YRP_OP_CONNECTORHOLD, &reply);
  yrp_oh_destroy(&reply);
}

// The result is flattened as ID, one DBNAME per column, then one DBDATA per cell, row by row. The
// reader finds rows by counting the DBNAMEs: with 2 columns, the fourth DBDATA is row 2, column 2.
int do_dbrequest(connectorchild_t *cc, yrp_oh_t *request, yrp_oh_t *reply)
{
  const char *dbname = yrp_oh_get(request, YRP_KEY_DBNAME);
  int sqllen = 0;
  const char *sql = yrp_oh_get2(request, YRP_KEY_DBSQL, &sqllen);
  // A missing profile name, a missing or empty statement and an unknown profile all give the same
  // code, and reply stays untouched.
  if (dbname == nullptr || sql == nullptr || sqllen == 0)
    return YRP_RC_UNKNOWN;
  dbprofile_t *profile = db_findprofile(dbname);
  if (profile == nullptr)
    return YRP_RC_UNKNOWN;
  vbuf_t statement;
  vbuf_init0(&statement);
  vbuf_append2(&statement, sql, sqllen);
  dbresult_t *result = db_fetch_sql2(profile, &statement, 32);
  // Freed before the result is tested, so the failure return below has nothing left to release.
  vbuf_freeptr(&statement);
  if (result == nullptr)
    return YRP_RC_DB_FAILURE;
  // The last inserted id is passed on only for a statement that yields no columns; a query that
  // returns columns reports 0.
  yrp_option_addint64(reply, YRP_KEY_ID, result->nfields > 0 ? 0 : result->lastid);
  for (int i = 0; i < pbuf_size(result->colnames); i++)
    yrp_option_add(reply, YRP_KEY_DBNAME, static_cast<const char *>(pbuf_getat(result->colnames, i)));
  vbuf_t hex;
  vbuf_init0(&hex);
  for (int r = 0; r < result->nrows; r++) {
    for (int f = 0; f < result->nfields; f++) {
      // A missing row or cell still produces an empty DBDATA. Skipping it would shift all later
      // cells into the wrong columns; the price is that a null and an empty value look alike to
      // the client.
      const vbuf_t *cell = result->rows[r] != nullptr ? result->rows[r][f] : nullptr;
      vbuf_init(&hex);
      if (cell != nullptr)
        vbuf_appendhex2(&hex, vbuf_notnull(cell), (int)vbuf_length(cell));
      yrp_option_addbuf(reply, YRP_KEY_DBDATA, &hex);
    }
  }
  vbuf_freeptr(&hex);
  // Read before the result is freed, as it lives inside it. It may be an error even though columns
  // or cells were already appended, so the caller has to send it along with them.
  int rc = result->err;
  dbresult_free(result);
  CCLOG(cc, XL_DEBUG, "done, ret = %d", rc);
  return rc;
}

// RETCODE goes last because it is known only once the statement has run. A request that fails
// early is answered with a list holding just that code.
void yrp_handle_db_request(yrp_session_t *s)
{
  yrp_oh_t reply;
  yrp_oh_init(&reply, 10);
  int rc = do_dbrequest(s->cc, &s->oh, &reply);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, rc);
  post(s, YRP_OP_DBREQUEST, &reply);
  yrp_oh_destroy(&reply);
}

void yrp_getdbinstances(dbprofile_t *profile, yrp_oh_t *oh)
{
  // The lambda captures nothing, so it can be passed as a plain function pointer; the output list
  // therefore travels through the void argument.
  dbprofile_foreach_instance(
      profile,
      [](void *handle, void *arg) {
        auto *dbh = static_cast<DBH *>(handle);
        auto *out = static_cast<yrp_oh_t *>(arg);
        xlog(XF_GENERAL + XL_DEBUG2, "yrp_getdbinstances: Adding instance %d\n", dbh->instance);
        yrp_option_addint(out, YRP_KEY_INSTANCE, dbh->instance);
        yrp_option_addint(out, YRP_KEY_STATE, dbh->state);
      },
      oh);
}

void yrp_gendbinfo_one(dbprofile_t *profile, yrp_oh_t *oh)
{
  yrp_option_add(oh, YRP_KEY_NAME, profile->name != nullptr ? profile->name : "");
  yrp_option_add(oh, YRP_KEY_TYPE, profile->dbtype != nullptr ? profile->dbtype : "");
  yrp_option_add(oh, YRP_KEY_DBNAME, profile->dbname != nullptr ? profile->dbname : "");
  // A first walk only counts, because INSTANCES belongs to the profile's row and must be written
  // before the second walk opens the INSTANCE sub-rows.
  db_count_t count{nullptr, 0};
  dbprofile_foreach_instance(
      profile, [](void *, void *arg) { static_cast<db_count_t *>(arg)->n++; }, &count);
  yrp_option_addint(oh, YRP_KEY_INSTANCES, count.n);
  yrp_getdbinstances(profile, oh);
}

int yrp_gendbinfo(const char *dbname, yrp_oh_t *oh)
{
  if (dbname != nullptr) {
    dbprofile_t *profile = db_findprofile(dbname);
    if (profile == nullptr)
      return YRP_RC_UNKNOWN;
    yrp_gendbinfo_one(profile, oh);
    return YRP_RC_OK;
  }
  db_foreachprofile([](dbprofile_t *profile, void *arg) { yrp_gendbinfo_one(profile, static_cast<yrp_oh_t *>(arg)); },
                    oh);
  return YRP_RC_OK;
}

void yrp_handle_get_db_info(yrp_session_t *s)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter\n", __func__);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 10);
  int rc = yrp_gendbinfo(yrp_oh_get(&s->oh, YRP_KEY_DBNAME), &reply);
  // An unknown profile is answered with the bare code; the list is sent only on success and, as
  // built here, has no RETCODE.
  if (rc != YRP_RC_OK)
    post(s, YRP_OP_GETDBINFO, nullptr, rc);
  else
    post(s, YRP_OP_GETDBINFO, &reply);
  yrp_oh_destroy(&reply);
}

void yrpserver_movemessage(yrp_session_t *s)
{
  connector_t *from = connector_getbyname(yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR));
  connector_t *to = connector_getbyname(yrp_oh_get(&s->oh, YRP_KEY_OUTCONNECTOR));
  // Both ends are resolved before anything is moved, so a wrong target leaves the source queue as
  // it was.
  if (from == nullptr || to == nullptr) {
    post(s, YRP_OP_MOVEMESSAGE, nullptr, YRP_RC_UNKNOWN);
    return;
  }
  pbuf_t *ids = pbuf_create(4, 0, reinterpret_cast<pbuf_func_free_t>(-1));
  // Gathers every ID option of the request, so one request can move several messages. An empty
  // list stands for the whole queue, and QUEUESIZE in the reply tells how many were moved.
  yrp_option_getpbuf(&s->oh, YRP_KEY_ID, ids);
  CCLOG(s->cc, XL_DEBUG, "messages to move (0=all): %d", pbuf_size(ids));
  int moved = connector_movemessages(s->cc, from, to, ids);
  pbuf_free(ids);
  yrp_oh_t reply;
  yrp_oh_init(&reply, 2);
  yrp_option_addint(&reply, YRP_KEY_RETCODE, YRP_RC_OK);
  yrp_option_addint(&reply, YRP_KEY_QUEUESIZE, moved);
  post(s, YRP_OP_MOVEMESSAGE, &reply);
  yrp_oh_destroy(&reply);
}

void yrp_handle_move_message(yrp_session_t *s)
{
  yrpserver_movemessage(s);
}

void yrp_handle_force_close(yrp_session_t *s)
{
  connector_t *c = connector_getbyname(yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR));
  // For both mode and instance, -1 marks an option the client did not send, which keeps it apart
  // from an explicit 0.
  int mode = yrp_oh_getint(&s->oh, YRP_KEY_MODE, -1);
  int instance = yrp_oh_getint(&s->oh, YRP_KEY_INSTANCE, -1);
  int rc = connector_force_close(c, mode, instance, yrp_oh_get(&s->oh, YRP_KEY_XUSERNAME));
  post(s, YRP_OP_FORCECLOSE, nullptr, rc);
}

// Without an ID the answer is the same as for a message that isn't found. An absent DELTIME is
// passed as 0, and the permission bit only widens the call to other users' messages.
void yrp_handle_reschedule_message(yrp_session_t *s)
{
  const char *id = yrp_oh_get(&s->oh, YRP_KEY_ID);
  int rc = YRP_RC_NO_MESSAGE;
  if (id != nullptr)
    rc = ct_reschedule_message(s->ct, yrp_permitted(s, PERM_RESCHEDULE_ANY), id,
                               yrp_oh_getint(&s->oh, YRP_KEY_DELTIME, 0), yrp_oh_get(&s->oh, YRP_KEY_CONNECTOR));
  post(s, YRP_OP_RESCHEDULEMESSAGE, nullptr, rc);
}

void yrp_genplugininfo(yrp_oh_t *oh)
{
  plugin_foreach_ro(yrp_genplugininfo_one, oh);
}

void yrp_handle_get_plugin_info(yrp_session_t *s)
{
  // The request's own list is reused for the reply. It must be emptied first, or the client's
  // options would be sent back among the rows, and no request option can be read after this point.
  yrp_oh_clear(&s->oh);
  yrp_genplugininfo(&s->oh);
  post(s, YRP_OP_GETPLUGININFO, &s->oh);
}

void yrp_handle_get_group_info(yrp_session_t *s)
{
  yrp_oh_clear(&s->oh);
  yrp_gengroupinfo(s->ct, &s->oh);
  post(s, YRP_OP_GETGROUPINFO, &s->oh);
}

void yrp_handle_get_orvane_info(yrp_session_t *s)
{
  yrp_oh_clear(&s->oh);
  yrp_genorvaneinfo(s->ct, &s->oh);
  // Added after the status rows, so here the reply ends with RETCODE, unlike the plugin reply,
  // which is sent without one.
  yrp_option_addint(&s->oh, YRP_KEY_RETCODE, YRP_RC_OK);
  post(s, YRP_OP_GETORVANEINFO, &s->oh);
}

} // extern "C"
