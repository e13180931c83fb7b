/*
 * credits.cpp - credit checks, the reservation at reception, the charge
 * after sending, and the batched updates of the users' credit columns.
 *
 * Charges collect as text fragments per user and column (" + 0.05",
 * " + 3 * 0.05") and are flushed once a second as one statement each, or
 * sent to the profile's credit service. Every amount that reaches a
 * fragment was parsed as a number and written again by us, and column
 * names come from the fixed column table, so no text from a message or a
 * plugin can change a statement. A flush that fails puts its fragments
 * back for the next one, and the last flush runs at shutdown.
 *
 * With per-node credit rows (USE_QUZUSER_CREDIT) each node adds its totals
 * to its own rows of `quzuser_credits`, and the balance in `quzuser` is
 * re-summed over all nodes, at once after a change and then at doubling
 * intervals of up to about an hour.
 *
 * Locks: `ops_lock` before `info_lock`. A peer's counter update
 * (user_counter_cb) only takes `mark_lock`, which nests inside nothing,
 * so the replication thread never waits for a lock the main thread holds
 * while it calls into replication.
 */
#include "credits.h"

#include "accessuser.h"
#include "accessuser_private.h"
#include "amount.h"
#include "connector.h"
#include "dbprofile.h"
#include "dynconf3.h"
#include "filterlist.h"
#include "orvane.h"
#include "queuetype.h"
#include "config/settings.h"
#include "refcount.h"
#include "seqno.h"
#include "vbuftype.h"
#include "xlog.h"
#include "xssl.h"
#include "xtime.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Switches off the money side at run time: access_charge, access_uncharge and access_chargemore
// return at once while it is set. Credit checks do not look at it, and fragments already collected
// are still flushed.
QUZ_ATOMIC(int) disable_credits{0};

namespace {

// Indexed by the COL_ constants, so the order here must match theirs. These strings go unquoted
// into SQL as column names, which is why names from outside are first matched against this table
// by user_column_index.
const char *const kColumns[COL_COUNT] = {"creditslookup", "creditssend", "creditssenddec", "charge_balance"};

// Pending charges of one user in one profile. Each buffer holds a run of terms such as " + 1 + 3 *
// 0.05", kept as text so that the database does the arithmetic. Entries come zeroed from
// kjo_calloc, belong to the user_ops map and are released with ops_free.
struct user_ops_t {
  vbuf_t username;
  vbuf_t adds[COL_COUNT];
  vbuf_t subs[COL_COUNT];
};

// One column's fragments copied out of the map. Because it owns its strings, the flush can talk to
// the database or the credit service without holding ops_lock, while new charges go on collecting
// in the map entry.
struct sql_update_t {
  dbprofile_t *dbprofile;
  int userid;
  std::string username;
  int column;
  std::string adds;
  std::string subs;
};

// Schedule and last known totals of one user and column in the per-node table. Bit 1 of flags asks
// for a sum at the next summarize; otherwise the pair waits for replicate_after, and delta is the
// current wait in seconds. p and n are the largest added and subtracted totals read so far for
// this node.
struct user_replication_info_t {
  std::string username;
  std::string colname;
  time_t replicate_after = 0;
  int delta = 0;
  int flags = 0;
  double p = 0;
  double n = 0;
};

// The three locks and the containers below are NULL until user_ops_init and again after
// user_ops_shutdown. The entry points test ops_lock, mark_lock or user_ops for NULL to tell
// whether the module is running.
mutex_t *ops_lock = nullptr;
mutex_t *info_lock = nullptr;
mutex_t *mark_lock = nullptr;
std::map<std::pair<dbprofile_t *, int>, user_ops_t *> *user_ops = nullptr;
std::vector<user_replication_info_t> *user_info = nullptr;
std::vector<std::pair<std::string, std::string>> *pending_marks = nullptr;
int nodeid = 0;
orvane_t *gn = nullptr; /* the replication node, when ORVANE_ME is set */

// Limit on the fragment text of one user's column, adds and subs together. Beyond it user_add_op
// flushes even for a batching caller, so a busy user's statement stays short.
constexpr size_t kFlushBytes = 1024;

// Releases an entry but does not take it out of the map; the caller erases it or drops the whole
// map.
void ops_free(user_ops_t *op)
{
  vbuf_freeptr(&op->username);
  for (int c = 0; c < COL_COUNT; c++) {
    vbuf_freeptr(&op->adds[c]);
    vbuf_freeptr(&op->subs[c]);
  }
  kjo_free(op);
}

/* The default charge per PDU, parsed: one credit (1 in the unit of the
 * column charged) when unset, so that a message takes what the user was
 * told it takes. */
amount_t default_amount()
{
  // The first member counts whole units and the second billionths, so {1, 0} is exactly 1.
  amount_t a{1, 0};
  refobj_t *hold = nullptr;
  const vbuf_t *charge = default_charge_hold(&hold);
  if (vbuf_length(charge) > 0 && credit_parse_amount(vbuf_notnull(charge), &a) != 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: DEFAULT_CHARGE `%s' is not a number, using 1\n", __func__,
         vbuf_notnull(charge));
    // Set again because a failed parse may already have written to the amount.
    a = amount_t{1, 0};
  }
  // The hold is given back only here because the charge text, which the warning above also prints,
  // belongs to the held object.
  refobj_release(hold);
  return a;
}

// Writes a parsed amount back as text. Everything that is spliced into a statement as a number
// passes through here or through an integer conversion, so the SQL contains our own spelling and
// not the sender's.
std::string amount_text(const amount_t &a)
{
  vbuf_t v;
  vbuf_init0(&v);
  vbuf_appendamount(&v, &a);
  std::string s(vbuf_tostring(&v), (size_t)vbuf_length(&v));
  vbuf_freeptr(&v);
  return s;
}

/* " + amount" or " + count * amount". */
std::string fragment(int count, const std::string &amount)
{
  // fragment(1, "0.05") gives " + 0.05" and fragment(3, "0.05") gives " + 3 * 0.05". The leading
  // plus lets fragments be joined by plain appending.
  return count == 1 ? " + " + amount : " + " + std::to_string(count) + " * " + amount;
}

/* Whether the main path of the user's credits is the general profile with
 * per-node rows. */
bool per_node(dbprofile_t *profile) { return profile == globalprofile && use_quzuser_credits && nodeid > 0; }

// Asks for the pair to be summed at the next summarize and restarts its waits at 2 seconds. An
// existing pair keeps its p and n, so marking it again does not lose the totals already seen. The
// caller holds info_lock.
void mark_pair(const std::string &user, const std::string &column)
{
  if (info_lock == nullptr)
    return;
  for (auto &info : *user_info)
    if (info.username == user && info.colname == column) {
      info.flags |= 1;
      info.delta = 2;
      return;
    }
  user_replication_info_t info;
  info.username = user;
  info.colname = column;
  info.flags = 1;
  info.delta = 2;
  user_info->push_back(info);
}

/* Whether the profile still exists (it is compared, never followed). */
bool profile_alive(dbprofile_t *profile)
{
  struct Find {
    dbprofile_t *want;
    bool found;
  } f{profile, false};
  db_foreachprofile(
      [](dbprofile_t *p, void *arg) {
        auto *st = static_cast<Find *>(arg);
        st->found = st->found || p == st->want;
      },
      &f);
  return f.found;
}

/* Sends one update: the credit service, else SQL. 0 when it was applied. */
int flush_one(const sql_update_t &u)
{
  // The service is asked for at each update, so a profile without one goes straight to SQL. A
  // service that answers with anything but 0 is logged and the same update is then tried as SQL.
  service_t *service = accessuser_calls()->credit_service(u.dbprofile);
  if (service != nullptr) {
    vbuf_t body;
    vbuf_init0(&body);
    vbuf_append(&body, "{ \"userid\": ");
    vbuf_appendint(&body, u.userid);
    vbuf_append(&body, ", \"column\": ");
    json_append_string(&body, kColumns[u.column]);
    vbuf_append(&body, ", \"adds\": ");
    json_append_string(&body, u.adds.c_str());
    vbuf_append(&body, ", \"subs\": ");
    json_append_string(&body, u.subs.c_str());
    vbuf_append(&body, " }");
    int rc = accessuser_calls()->service_perform(service, nullptr, "/credits/update", nullptr, &body,
                                                 nullptr);
    vbuf_freeptr(&body);
    if (rc == 0)
      return 0;
    xlog(XF_GENERAL + XL_WARNING, "%s: credit service failed with %d for user %s, trying SQL\n", __func__, rc,
         u.username.c_str());
  }
  AuDbh dbh(u.dbprofile);
  if (dbh.get() == nullptr)
    return -1;
  vbuf_t sql;
  vbuf_init0(&sql);
  const char *column = kColumns[u.column];
  // In per-node mode the node writes only its own row: additions go to p and subtractions to n,
  // both as growing totals. The balance is their difference summed over the nodes. The row is
  // found through the table's own unique key, on which ON DUPLICATE KEY depends.
  if (per_node(u.dbprofile)) {
    vbuf_append(&sql, "INSERT INTO ");
    db_appendtablename(&sql, "quzuser_credits");
    vbuf_append(&sql, " (nodeid, username, colname, p, n) VALUES (");
    vbuf_appendint(&sql, nodeid);
    vbuf_append(&sql, ", ");
    db_appendstring(dbh.get(), &sql, u.username.c_str());
    vbuf_append(&sql, ",");
    db_appendstring(dbh.get(), &sql, column);
    vbuf_append(&sql, ",");
    // The same fragment serves twice. In VALUES the leading plus of " + 0.05" is a sign, and after
    // "p = p" below it is the addition. An empty fragment needs the explicit 0 here and is left
    // out of the update part.
    vbuf_append(&sql, u.adds.empty() ? " 0" : u.adds.c_str());
    vbuf_append(&sql, ",");
    vbuf_append(&sql, u.subs.empty() ? " 0" : u.subs.c_str());
    vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE ");
    if (!u.adds.empty())
      vbuf_append(&sql, ("p = p" + u.adds).c_str());
    // The comma is needed only when both assignments are present. take_updates skips columns with
    // neither, so the update part is not empty.
    if (!u.adds.empty() && !u.subs.empty())
      vbuf_append(&sql, ", ");
    if (!u.subs.empty())
      vbuf_append(&sql, ("n = n" + u.subs).c_str());
  } else {
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "quzuser");
    vbuf_append(&sql, " SET ");
    vbuf_append(&sql, column);
    vbuf_append(&sql, " = ");
    vbuf_append(&sql, column);
    vbuf_append(&sql, u.adds.c_str());
    // The parentheses make the minus apply to the whole run of terms. With adds " + 1" and subs "
    // + 3 * 0.05 + 2" the statement reads charge_balance + 1 - ( + 3 * 0.05 + 2 ); without them
    // the 2 would be added.
    if (!u.subs.empty()) {
      vbuf_append(&sql, " - (");
      vbuf_append(&sql, u.subs.c_str());
      vbuf_append(&sql, " )");
    }
    vbuf_append(&sql, " WHERE userid=");
    vbuf_appendint(&sql, u.userid);
  }
  dbresult_t *r = au_fetch(dbh.get(), &sql);
  vbuf_freeptr(&sql);
  if (r == nullptr)
    return -1;
  dbresult_free(r);
  return 0;
}

/* Puts the fragments of a failed update back in front of newer ones. */
void requeue(const sql_update_t &u)
{
  // The failed update was taken out of the map earlier, and other threads may have added charges
  // since then. A failed " + 1" put before a newer " + 2" gives " + 1 + 2", which the next flush
  // sends as one statement.
  mutex_lock(ops_lock);
  if (user_ops != nullptr) {
    auto key = std::make_pair(u.dbprofile, u.userid);
    auto it = user_ops->find(key);
    user_ops_t *op;
    if (it == user_ops->end()) {
      op = static_cast<user_ops_t *>(kjo_calloc(1, sizeof(user_ops_t)));
      vbuf_init0(&op->username);
      vbuf_append(&op->username, u.username.c_str());
      for (int c = 0; c < COL_COUNT; c++) {
        vbuf_init0(&op->adds[c]);
        vbuf_init0(&op->subs[c]);
      }
      (*user_ops)[key] = op;
    } else {
      op = it->second;
    }
    // Only the failed column is restored; the user's other columns are separate updates with their
    // own outcome.
    vbuf_insert(&op->adds[u.column], u.adds.c_str());
    vbuf_insert(&op->subs[u.column], u.subs.c_str());
  }
  mutex_unlock(ops_lock);
}

/* Takes every pending column update out of the map. */
std::vector<sql_update_t> take_updates()
{
  std::vector<sql_update_t> updates;
  mutex_lock(ops_lock);
  if (user_ops != nullptr) {
    for (auto &entry : *user_ops) {
      user_ops_t *op = entry.second;
      for (int c = 0; c < COL_COUNT; c++) {
        if (vbuf_length(&op->adds[c]) == 0 && vbuf_length(&op->subs[c]) == 0)
          continue;
        sql_update_t u{entry.first.first, entry.first.second,
                       std::string(vbuf_tostring(&op->username)), c,
                       std::string(vbuf_tostring(&op->adds[c])), std::string(vbuf_tostring(&op->subs[c]))};
        // The buffers are emptied in the same locked section that copied them, so a charge is
        // either in the copy or in the map and cannot be sent twice or lost between the two. The
        // entry itself stays for the user's next charge.
        vbuf_init(&op->adds[c]);
        vbuf_init(&op->subs[c]);
        if (per_node(u.dbprofile)) {
          // This is the place where info_lock is taken inside ops_lock, which fixes the order of
          // the two. Code that holds info_lock must therefore not call anything that takes
          // ops_lock.
          mutex_lock(info_lock);
          mark_pair(u.username, kColumns[c]);
          mutex_unlock(info_lock);
        }
        updates.push_back(std::move(u));
      }
    }
  }
  mutex_unlock(ops_lock);
  return updates;
}

void flush_updates(std::vector<sql_update_t> &updates)
{
  if (updates.empty())
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: flush %d sql operation%s\n", "user_ops_flush", (int)updates.size(),
       updates.size() == 1 ? "" : "s");
  // Runs without ops_lock, because every round may wait for a service or a database. Each update
  // stands alone: one that fails is put back and the rest are still tried.
  for (const auto &u : updates) {
    if (!profile_alive(u.dbprofile)) {
      // Nothing can write these any more: they are logged for the operator.
      xlog(XF_GENERAL + XL_ERROR, "%s: charges not written for user %s column %s: adds `%s' subs `%s'\n",
           "user_ops_flush", u.username.c_str(), kColumns[u.column], u.adds.c_str(), u.subs.c_str());
      // Its entry goes too: a new profile may get the same address.
      mutex_lock(ops_lock);
      auto it = user_ops->find(std::make_pair(u.dbprofile, u.userid));
      if (it != user_ops->end()) {
        ops_free(it->second);
        user_ops->erase(it);
      }
      mutex_unlock(ops_lock);
      continue;
    }
    if (flush_one(u) != 0)
      requeue(u);
  }
}

// Overwrites the balance in quzuser with the sum over all nodes' rows. With node 1 at p 10, n 3
// and node 2 at p 0, n 2 the balance becomes 10 - 5 = 5. Since it is recomputed and not adjusted,
// running it again does no harm. creditslookup is included only when the schema version is above
// 44.
void user_sum_into_quzuser(const std::string &user)
{
  if (globalprofile == nullptr)
    return;
  AuDbh dbh(globalprofile);
  if (dbh.get() == nullptr)
    return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "UPDATE ");
  db_appendtablename(&sql, "quzuser");
  vbuf_append(&sql, " e SET e.charge_balance = (SELECT SUM(ec.p) - SUM(ec.n) FROM ");
  db_appendtablename(&sql, "quzuser_credits");
  vbuf_append(&sql, " ec WHERE ec.username = e.username AND ec.colname = 'charge_balance')");
  if (au_schema() > 44) {
    vbuf_append(&sql, ", e.creditslookup = (SELECT SUM(ec2.p) - SUM(ec2.n) FROM ");
    db_appendtablename(&sql, "quzuser_credits");
    vbuf_append(&sql, " ec2 WHERE ec2.username = e.username AND ec2.colname = 'creditslookup')");
  }
  vbuf_append(&sql, " WHERE e.username = ");
  db_appendstring(dbh.get(), &sql, user.c_str());
  dbresult_free(au_fetch(dbh.get(), &sql));
  vbuf_freeptr(&sql);
}

/* Reads this node's row of the pair and keeps the largest values seen. */
void user_info_reload(user_replication_info_t &info)
{
  if (globalprofile == nullptr)
    return;
  AuDbh dbh(globalprofile);
  if (dbh.get() == nullptr)
    return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT p, n FROM ");
  db_appendtablename(&sql, "quzuser_credits");
  vbuf_append(&sql, " WHERE username =");
  db_appendstring(dbh.get(), &sql, info.username.c_str());
  vbuf_append(&sql, " AND nodeid = ");
  vbuf_appendint(&sql, nodeid);
  vbuf_append(&sql, " AND colname = ");
  db_appendstring(dbh.get(), &sql, info.colname.c_str());
  dbresult_t *r = au_fetch(dbh.get(), &sql);
  vbuf_freeptr(&sql);
  if (r != nullptr && r->nrows > 0) {
    dbrow_t row = r->rows[0];
    double p = r->nfields > 0 && row[0] != nullptr ? strtod(vbuf_tostring(row[0]), nullptr) : 0;
    double n = r->nfields > 1 && row[1] != nullptr ? strtod(vbuf_tostring(row[1]), nullptr) : 0;
    // Both totals only move upwards here, so a lower value read later is ignored. Peers are told
    // only when one of them grew, which keeps the repeated sums from sending the same counter over
    // and over.
    if (p > info.p || n > info.n) {
      if (p > info.p)
        info.p = p;
      if (n > info.n)
        info.n = n;
      if (gn != nullptr) {
        // The counter is named user/column, the form that user_counter_cb takes apart on the
        // receiving node.
        std::string name = info.username + "/" + info.colname;
        zq_counter_value_t v{name.c_str(), (uint32_t)nodeid, 0, info.p, info.n};
        zq_set_counter(gn, &v);
      }
    }
  }
  dbresult_free(r);
}

// Works through the known pairs and sums those that are newly marked or whose wait is over.
// info_lock is held across the database and replication calls, which is why peer updates arrive
// through pending_marks and not through mark_pair directly.
void summarize(time_t now)
{
  // Marks from peers first, each under its own short lock.
  std::vector<std::pair<std::string, std::string>> marks;
  mutex_lock(mark_lock);
  // Swapping empties the shared list in one step, so mark_lock is held for a moment only and a
  // mark that arrives afterwards waits for the next round.
  marks.swap(*pending_marks);
  mutex_unlock(mark_lock);
  std::vector<user_replication_info_t *> due;
  mutex_lock(info_lock);
  for (const auto &m : marks)
    mark_pair(m.first, m.second);
  for (auto &info : *user_info) {
    // A fresh mark is summed at once and keeps the delta of 2 set by mark_pair. Without new marks
    // the waits then run 2, 4, 8 and so on, so the sums fall about 0, 2, 6 and 14 seconds after
    // the change.
    if ((info.flags & 1) != 0) {
      info.flags &= ~1;
    } else {
      if (now < info.replicate_after)
        continue;
      info.delta *= 2;
      // After 2048 the doubling gives 4096, which is cut back to about an hour. The random part
      // keeps pairs that were marked together, as load_pairs does, from all coming due in the same
      // second.
      if (info.delta > 3599)
        info.delta = 3600 - (int)(ssl_random() % 300);
    }
    info.replicate_after = now + info.delta;
    // The sum comes first and uses the rows as they stand in the table; the reload then picks up
    // this node's own totals for the peers.
    user_sum_into_quzuser(info.username);
    user_info_reload(info);
  }
  mutex_unlock(info_lock);
}

// Marks every user and column present in the per-node table, so the next summarize recomputes all
// their balances. Used at start and on reload, when rows may have changed without a mark. The
// grouping returns each pair once however many nodes have a row for it.
void load_pairs()
{
  if (globalprofile == nullptr)
    return;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT username, colname FROM ");
  db_appendtablename(&sql, "quzuser_credits");
  vbuf_append(&sql, " GROUP BY 1, 2");
  dbresult_t *r = db_fetch_sql2(globalprofile, &sql, 32);
  vbuf_freeptr(&sql);
  if (r == nullptr)
    return;
  mutex_lock(info_lock);
  for (int i = 0; i < r->nrows; i++)
    if (r->nfields >= 2 && r->rows[i][0] != nullptr && r->rows[i][1] != nullptr)
      mark_pair(vbuf_tostring(r->rows[i][0]), vbuf_tostring(r->rows[i][1]));
  mutex_unlock(info_lock);
  dbresult_free(r);
}

/* Checks the per-node table; false (logged) when it cannot be used. */
bool verify_credit_table()
{
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "DESCRIBE ");
  db_appendtablename(&sql, "quzuser_credits");
  dbresult_t *r = db_fetch_sql2(globalprofile, &sql, 32);
  vbuf_freeptr(&sql);
  if (r == nullptr || r->nrows == 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: USE_QUZUSER_CREDIT is set, but the quzuser_credits table cannot be found.\n",
         "user_ops_init");
    dbresult_free(r);
    return false;
  }
  bool ok = true;
  // DESCRIBE returns one row per table column with the name in its first field. The loop goes on
  // after a miss, so the log names every missing column in one start.
  for (const char *want : {"id", "nodeid", "username", "colname", "p", "n"}) {
    bool found = false;
    for (int i = 0; i < r->nrows; i++)
      found = found || (r->rows[i][0] != nullptr && strcmp(vbuf_tostring(r->rows[i][0]), want) == 0);
    if (!found) {
      xlog(XF_GENERAL + XL_WARNING, "%s: the quzuser_credits table is missing the %s column\n", "user_ops_init",
           want);
      ok = false;
    }
  }
  dbresult_free(r);
  return ok;
}

/*
 * The statement that takes amount (negative: gives it back) from a credit
 * counter account. The balance is creditssend + creditssenddec / 10^9;
 * the billionths are carried into creditssend in the same statement, so
 * creditssenddec stays within [0, 10^9) whatever is charged, and the sums
 * are worked out in the server's 64-bit arithmetic. The assignments are
 * made left to right, so the second still reads the old creditssenddec.
 */
void append_counter_charge(vbuf_t *sql, const amount_t &amount, int userid)
{
  // The new fraction before the carry, in billionths.
  std::string dec = "(COALESCE(creditssenddec, 0) - (" + std::to_string(amount.d) + "))";
  // Taking 0.05 from a balance of 10.0 has i 0 and d 50000000. dec is 0 - 50000000 = -50000000,
  // and FLOOR(-0.05) gives a carry of -1. creditssend becomes 9 and creditssenddec -50000000 +
  // 1000000000 = 950000000, together 9.95.
  std::string carry = "FLOOR(" + dec + " / 1000000000)";
  vbuf_append(sql, "UPDATE ");
  db_appendtablename(sql, "quzuser");
  vbuf_append(sql, " SET creditssend = creditssend - (");
  vbuf_appendint(sql, amount.i);
  // The amounts stand in parentheses because they are negative when credit is given back: "- (-1)"
  // is an addition, while two minus signs in a row can start an SQL comment.
  vbuf_append(sql, (") + " + carry + ", creditssenddec = " + dec + " - 1000000000 * " + carry).c_str());
  // The statement ends with its WHERE clause so that reserve_in_row can append a further AND
  // condition.
  vbuf_append(sql, " WHERE userid=");
  vbuf_appendint(sql, userid);
}

// userlock covers just the reading of the pointer. The user's own fields are guarded by au->lock,
// which callers take separately where they need it.
accessuser_t *instance_user(connectorchild_t *cc)
{
  mutex_lock(cc->userlock);
  accessuser_t *au = cc->au;
  mutex_unlock(cc->userlock);
  return au;
}

} // namespace

// The gate for column names that callers pass in: an exact, case-sensitive match with the table,
// -1 for anything else including NULL.
int user_column_index(const char *name)
{
  if (name == nullptr)
    return -1;
  for (int c = 0; c < COL_COUNT; c++)
    if (strcmp(name, kColumns[c]) == 0)
      return c;
  return -1;
}

// Returns 0 with the amount set, or -1 when the text is more than one plain number. Blanks around
// it are allowed; an exponent, a comma or a second word is refused. On -1 the amount must not be
// relied on, so callers set their default again.
int credit_parse_amount(const char *text, amount_t *amount)
{
  if (text == nullptr || amount == nullptr)
    return -1;
  // Only a plain decimal number: sign, digits, an optional fraction.
  const char *p = text;
  while (*p == ' ' || *p == '\t')
    p++;
  const char *start = p;
  if (*p == '-' || *p == '+')
    p++;
  const char *digits = p;
  while (*p >= '0' && *p <= '9')
    p++;
  bool intpart = p > digits;
  bool fraction = false;
  if (*p == '.') {
    const char *f = ++p;
    while (*p >= '0' && *p <= '9')
      p++;
    fraction = p > f;
  }
  const char *end = p;
  while (*p == ' ' || *p == '\t')
    p++;
  // Digits are required on at least one side of the point: "5", "5." and ".5" pass, while "", "-"
  // and "." are refused.
  if (*p != '\0' || (!intpart && !fraction))
    return -1;
  // The text is normalised before it reaches the amount parser: "+2" becomes "2", ".5" becomes
  // "0.5" and "-.5" becomes "-0.5".
  std::string number(start, (size_t)(end - start));
  if (number[0] == '+')
    number.erase(0, 1);
  // A fraction without its integer part gets the 0 in front.
  if (number[0] == '.')
    number = std::string("0").append(number);
  else if (number[0] == '-' && number[1] == '.')
    number = std::string("-0").append(number, 1, std::string::npos);
  return amount_parseptr(amount, number.c_str()) == 0 ? 0 : -1;
}

// Appends text as a quoted JSON string; text must not be NULL. Bytes from 0x80 up are copied as
// they are, so the output is valid JSON when the input is UTF-8.
void json_append_string(vbuf_t *out, const char *text)
{
  static const char hex[] = "0123456789abcdef";
  vbuf_appendbyte(out, '"');
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
    switch (*p) {
    case '"':
      vbuf_append(out, "\\\"");
      break;
    case '\\':
      vbuf_append(out, "\\\\");
      break;
    case '\n':
      vbuf_append(out, "\\n");
      break;
    case '\r':
      vbuf_append(out, "\\r");
      break;
    case '\t':
      vbuf_append(out, "\\t");
      break;
    default:
      if (*p < 0x20) {
        char esc[7] = {'\\', 'u', '0', '0', hex[*p >> 4], hex[*p & 15], 0};
        vbuf_append(out, esc);
      } else {
        vbuf_appendbyte(out, (char)*p);
      }
    }
  }
  vbuf_appendbyte(out, '"');
}

// Builds the SQL expression that accessuser_reload evaluates against the user's row. A named
// column asks for at least 1 in it, whatever the user's flags. Otherwise the credit counter flag
// is looked at before the balance flag. An empty expression with 0 means there is nothing to
// check; -1 means the name is not a credit column.
int accessuser_build_creditcheck_sql(const accessuser_t *au, int npdus, const char *creditcolumn, vbuf_t *out)
{
  vbuf_init(out);
  if (creditcolumn != nullptr) {
    if (user_column_index(creditcolumn) < 0)
      return -1;
    vbuf_append(out, creditcolumn);
    vbuf_append(out, " >= 1");
    return 0;
  }
  if (au == nullptr)
    return 0;
  if ((au->flags & ACCESSUSER_FLAG_CREDITS) != 0) {
    vbuf_append(out, "allowpostpaid or creditssend >= ");
    vbuf_appendint(out, npdus);
  } else if ((au->flags & ACCESSUSER_FLAG_BALANCE) != 0) {
    vbuf_append(out, "(allowpostpaid and (charge_balance_postpaid_limit is null or charge_balance > "
                     "charge_balance_postpaid_limit)) or charge_balance >= ");
    std::string amount = amount_text(default_amount());
    // For 3 PDUs at a default charge of 0.05 the condition ends in "charge_balance >= 3 * 0.05";
    // the multiplication is left to the database.
    vbuf_append(out, npdus == 1 ? amount.c_str() : (std::to_string(npdus) + " * " + amount).c_str());
    vbuf_append(out, " AS cansend");
  }
  return 0;
}

// Returns 0 when sending may go on, which includes a missing user or a connector without a user
// database. It only looks and takes nothing; the amount is secured by access_charge.
int access_checkcredit_for_au(connectorchild_t *cc, accessuser_t *au, int npdus, const char *creditcolumn)
{
  if (cc == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s Checking for credits for %d pdus, user flags is 0x%02x\n", __func__,
       au_label(cc), npdus, au != nullptr ? au->flags : 0);
  accessuserholder_t *h = cc->connector != nullptr ? cc->connector->auh : nullptr;
  if (au == nullptr || h == nullptr || h->dbprofile == nullptr)
    return 0;
  vbuf_t expr;
  vbuf_init0(&expr);
  if (accessuser_build_creditcheck_sql(au, npdus, creditcolumn, &expr) != 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s `%s' is not a credit column\n", __func__, au_label(cc), creditcolumn);
    vbuf_freeptr(&expr);
    return LOGIN_DENIED;
  }
  time_t now = xgetsecs2(__func__);
  int rc = 0;
  mutex_lock(au->lock);
  // With CONNF3_CACHE_USER_READS a user is read from the database at most once per second here;
  // further checks in that second return 0 without a query. The time is compared and set under
  // au->lock, so sessions sharing the user share the saving.
  bool cached = (connector_getflags(cc->connector, 2) & CONNF3_CACHE_USER_READS) != 0 && au->credit_check_at == now;
  if (!cached) {
    au->credit_check_at = now;
    rc = accessuser_reload(cc, au, &expr);
    // A good reload is not enough: a user still inside a lock-out period is denied as well.
    if (rc == 0 && now < au->lockeduntil) {
      cc_setflags(cc, 0x10);
      rc = LOGIN_DENIED;
    }
  }
  mutex_unlock(au->lock);
  vbuf_freeptr(&expr);
  if (rc != 0)
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %s credit check for user %s gives %d\n", __func__, au_label(cc), au->user, rc);
  return rc;
}

int access_checkcredit_for_pdus(connectorchild_t *cc, int npdus, const char *creditcolumn)
{
  if (cc == nullptr)
    return 0;
  return access_checkcredit_for_au(cc, instance_user(cc), npdus, creditcolumn);
}

// Queues fragments for one user's column. adds and subs end up in a statement as they are, so they
// must be built from amount_text or integers and each term must start with " + ". Either may be
// NULL. A column out of range or a call outside init and shutdown is ignored.
void user_add_op(dbprofile_t *profile, int userid, const char *username, int column, const char *adds,
                 const char *subs, int batch)
{
  if (profile == nullptr || column < 0 || column >= COL_COUNT || user_ops == nullptr)
    return;
  bool full = false;
  mutex_lock(ops_lock);
  auto key = std::make_pair(profile, userid);
  auto it = user_ops->find(key);
  user_ops_t *op;
  if (it == user_ops->end()) {
    op = static_cast<user_ops_t *>(kjo_calloc(1, sizeof(user_ops_t)));
    vbuf_init0(&op->username);
    vbuf_append(&op->username, username != nullptr ? username : "");
    for (int c = 0; c < COL_COUNT; c++) {
      vbuf_init0(&op->adds[c]);
      vbuf_init0(&op->subs[c]);
    }
    (*user_ops)[key] = op;
  } else {
    op = it->second;
  }
  if (adds != nullptr)
    vbuf_append(&op->adds[column], adds);
  if (subs != nullptr)
    vbuf_append(&op->subs[column], subs);
  // Measured under the lock but acted on after it, because user_ops_flush takes ops_lock itself.
  // That flush writes the pending charges of all users, not just this one's.
  full = (size_t)(vbuf_length(&op->adds[column]) + vbuf_length(&op->subs[column])) > kFlushBytes;
  mutex_unlock(ops_lock);
  if (!batch || full)
    user_ops_flush(0);
}

namespace {

/* Whether the statement just run on the connection changed a row. */
bool changed_a_row(DBH *dbh)
{
  vbuf_t sql;
  vbuf_init0(&sql);
  // ROW_COUNT() refers to the previous statement on the same connection, so this must come
  // directly after the UPDATE and on the same handle.
  vbuf_append(&sql, "SELECT ROW_COUNT()");
  dbresult_t *r = au_fetch(dbh, &sql);
  vbuf_freeptr(&sql);
  bool changed = r != nullptr && r->nrows > 0 && r->nfields > 0 && r->rows[0][0] != nullptr &&
                 atoi(vbuf_tostring(r->rows[0][0])) > 0;
  dbresult_free(r);
  return changed;
}

/*
 * Takes amount from the user's column only when the balance covers it, in
 * one conditional statement, so that sessions of the same user cannot
 * both pass a check and then both spend: 0 taken, -1 not covered, -2 the
 * statement failed.
 */
int reserve_in_row(DBH *dbh, int userid, int column, const amount_t &amount)
{
  std::string value = amount_text(amount);
  vbuf_t sql;
  vbuf_init0(&sql);
  if (column == COL_CREDITSSEND) {
    append_counter_charge(&sql, amount, userid);
    // The WHERE clause sees the values from before the assignments, so the whole balance is
    // compared with the full amount. With creditssend 0 and creditssenddec 950000000 the balance
    // is 0.95; a charge of 1 matches no row and is refused unless the user is postpaid.
    vbuf_append(&sql, (" AND (allowpostpaid OR creditssend + COALESCE(creditssenddec, 0) / 1000000000 >= " + value +
                       ")").c_str());
  } else {
    vbuf_append(&sql, "UPDATE ");
    db_appendtablename(&sql, "quzuser");
    vbuf_append(&sql, (" SET charge_balance = charge_balance - " + value + " WHERE userid=").c_str());
    vbuf_appendint(&sql, userid);
    vbuf_append(&sql, (" AND ((allowpostpaid AND (charge_balance_postpaid_limit IS NULL OR charge_balance > "
                       "charge_balance_postpaid_limit)) OR charge_balance >= " + value + ")").c_str());
  }
  dbresult_t *r = au_fetch(dbh, &sql);
  vbuf_freeptr(&sql);
  if (r == nullptr)
    return -2;
  dbresult_free(r);
  // The caller passes amounts above zero, so a matching row really changes and a count of 0 means
  // that the condition did not hold.
  return changed_a_row(dbh) ? 0 : -1;
}

/*
 * The same with per-node rows: the balance is the sum over every node's
 * row, so the user's row of `quzuser` is held for the transaction while
 * the sum is read and this node's row is charged; reservations of other
 * sessions of this database wait for it. What other nodes spent and have
 * not yet replicated is not known here.
 */
int reserve_in_node_row(DBH *dbh, int userid, const char *username, int column, const amount_t &amount)
{
  std::string value = amount_text(amount);
  // Runs one statement of the transaction. All of them must use this one connection, since the
  // transaction and its row lock belong to it. The caller frees the result.
  auto run = [dbh](const std::string &text) {
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append(&sql, text.c_str());
    dbresult_t *r = au_fetch(dbh, &sql);
    vbuf_freeptr(&sql);
    return r;
  };
  auto quoted = [dbh](const char *text) {
    vbuf_t v;
    vbuf_init0(&v);
    db_appendstring(dbh, &v, text);
    std::string out(vbuf_tostring(&v), (size_t)vbuf_length(&v));
    vbuf_freeptr(&v);
    return out;
  };
  auto table = [](const char *name) {
    vbuf_t v;
    vbuf_init0(&v);
    db_appendtablename(&v, name);
    std::string out(vbuf_tostring(&v), (size_t)vbuf_length(&v));
    vbuf_freeptr(&v);
    return out;
  };
  dbresult_t *r = run("START TRANSACTION");
  if (r == nullptr)
    return -2;
  dbresult_free(r);
  std::string user = quoted(username), col = quoted(kColumns[column]);
  // FOR UPDATE is what makes a second reservation for the same user wait until this transaction
  // ends, so it reads a sum that already contains this charge.
  r = run("SELECT allowpostpaid OR (SELECT COALESCE(SUM(p) - SUM(n), 0) FROM " + table("quzuser_credits") +
          " WHERE username = " + user + " AND colname = " + col + ") >= " + value + " FROM " + table("quzuser") +
          " WHERE userid=" + std::to_string(userid) + " FOR UPDATE");
  // A failed query gives -2. A user row that does not exist, a NULL result and a false condition
  // all give -1, the same as too little credit.
  int rc = r == nullptr ? -2 : r->nrows > 0 && r->rows[0][0] != nullptr && atoi(vbuf_tostring(r->rows[0][0])) != 0 ? 0 : -1;
  dbresult_free(r);
  if (rc == 0) {
    // The user's first charge on this node creates the row with p 0 and n set to the amount; later
    // ones add to n. The balance in quzuser is not touched here.
    r = run("INSERT INTO " + table("quzuser_credits") + " (nodeid, username, colname, p, n) VALUES (" +
            std::to_string(nodeid) + ", " + user + ", " + col + ", 0, " + value + ") ON DUPLICATE KEY UPDATE n = n + " +
            value);
    rc = r == nullptr ? -2 : 0;
    dbresult_free(r);
  }
  // The transaction is closed on every path from here, because the connection goes back to the
  // pool afterwards and an open transaction would keep the user's row locked. A COMMIT that fails
  // turns a good reservation into -2.
  r = run(rc == 0 ? "COMMIT" : "ROLLBACK");
  if (r == nullptr)
    rc = -2;
  dbresult_free(r);
  return rc;
}

} // namespace

// Takes the reservation for one message before it is accepted: 1 from a credit counter or the
// default charge from a balance. Returns 0 when it was taken or there is nothing to charge, else
// LOGIN_NO_CREDIT. access_uncharge gives it back, and access_chargemore later settles it against
// the real cost.
int access_charge(connectorchild_t *cc)
{
  if (disable_credits || cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr)
    return 0;
  accessuserholder_t *h = cc->connector->auh;
  if (h->dbname == nullptr)
    return 0;
  if (h->dbprofile == nullptr) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s Can't find dbqueue `%s'!\n", __func__, au_label(cc), h->dbname);
    return 0;
  }
  accessuser_t *au = instance_user(cc);
  if (au == nullptr)
    return 0;
  // The fields are copied so that au->lock is not held during the database calls below.
  mutex_lock(au->lock);
  int flags = au->flags;
  int sessions = au->sessions;
  int userid = au->userid;
  std::string name = au->user;
  mutex_unlock(au->lock);
  if ((flags & (ACCESSUSER_FLAG_CREDITS | ACCESSUSER_FLAG_BALANCE)) == 0)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s subtracting charges from user `%s' with flags 0x%02x and %d sessions\n",
       __func__, au_label(cc), name.c_str(), flags, sessions);
  // The reservation is never batched: it is what keeps the balance from
  // being spent twice, so it is taken in the database before the message
  // is accepted. BATCH_USER_UPDATES batches the charges after sending.
  int column = (flags & ACCESSUSER_FLAG_CREDITS) != 0 ? COL_CREDITSSEND : COL_CHARGE_BALANCE;
  amount_t amount = column == COL_CREDITSSEND ? amount_t{1, 0} : default_amount();
  if (amount.i < 0 || (amount.i == 0 && amount.d <= 0))
    return 0; // nothing to take
  int rc;
  {
    AuDbh dbh(h->dbprofile);
    if (dbh.get() == nullptr)
      rc = -2;
    else if (per_node(h->dbprofile) && column == COL_CHARGE_BALANCE)
      rc = reserve_in_node_row(dbh.get(), userid, name.c_str(), column, amount);
    else
      rc = reserve_in_row(dbh.get(), userid, column, amount);
  }
  if (rc == 0)
    return 0;
  if (rc == -1)
    xlog(XF_GENERAL + XL_INFO, "%s: %s user `%s' has no credit left for the message\n", __func__, au_label(cc),
         name.c_str());
  else
    xlog(XF_GENERAL + XL_ERROR, "%s: %s the charge of user `%s' could not be reserved; message refused\n",
         __func__, au_label(cc), name.c_str());
  // A database failure refuses the message just as an empty account does, so nothing is accepted
  // without a reservation.
  return LOGIN_NO_CREDIT;
}

// Gives back what access_charge took for one message. A counter gets its 1 back through a charge
// of -1; a balance gets the default charge as an addition, flushed at once because batch is 0.
void access_uncharge(connectorchild_t *cc)
{
  if (disable_credits || cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr ||
      cc->connector->auh->dbprofile == nullptr)
    return;
  accessuser_t *au = instance_user(cc);
  if (au == nullptr)
    return;
  mutex_lock(au->lock);
  int flags = au->flags;
  int userid = au->userid;
  std::string name = au->user;
  mutex_unlock(au->lock);
  dbprofile_t *profile = cc->connector->auh->dbprofile;
  if ((flags & ACCESSUSER_FLAG_CREDITS) != 0) {
    vbuf_t sql;
    vbuf_init0(&sql);
    append_counter_charge(&sql, amount_t{-1, 0}, userid);
    db_run_sql(profile, &sql);
    vbuf_freeptr(&sql);
  } else if ((flags & ACCESSUSER_FLAG_BALANCE) != 0) {
    user_add_op(profile, userid, name.c_str(), COL_CHARGE_BALANCE, (" + " + amount_text(default_amount())).c_str(),
                nullptr, 0);
  }
}

// Settles a message after sending: it returns the reservation taken at reception and takes the
// real cost, in one update. The payer is the user named in the message when that user can be found
// through the receiving connector. Otherwise the user of the sending instance pays, and only if
// the message carries its own charge.
void access_chargemore(connectorchild_t *cc, QE *qe)
{
  if (disable_credits || cc == nullptr || qe == nullptr)
    return;
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, 1);
  switch (msgtype) {
  case 5: case 13: case 14: case 15: case 16: case 17: case 19: case 20:
    return;
  default:
    break;
  }
  const char *label = au_label(cc);
  const char *msgid = qe_option_get(qe, YRP_KEY_ID);
  msgid = msgid != nullptr ? msgid : "";
  accessuser_t payer;
  // Zeroed first because the other branch frees payer.user even when the lookup was not reached.
  memset(&payer, 0, sizeof(payer));
  dbprofile_t *profile = nullptr;
  connector_t *payer_connector = nullptr;
  int reserved_units = 0; // reservations of 1 taken at reception (credit counters)
  std::string reserved = "0";
  const char *username = qe_option_get(qe, YRP_KEY_USERNAME);
  connector_t *in = connector_getbyname(qe_option_get(qe, YRP_KEY_CONNECTOR));
  amount_t def = default_amount();
  if (username != nullptr && in != nullptr && in->auh != nullptr && in->auh->dbprofile != nullptr &&
      accessuser_getau_info(connector_getdummychild(in), username, &payer) == 0) {
    profile = in->auh->dbprofile;
    payer_connector = in;
    reserved = amount_text(def);
    // Only this branch assumes a reservation, since the payer is the one charged at reception. In
    // the other branch the units stay 0 and the text "0", so nothing is given back.
    reserved_units = 1;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %s payer %s userid %d flags 0x%02x\n", __func__, label, payer.user,
         payer.userid, payer.flags);
  } else {
    kjo_free(payer.user);
    memset(&payer, 0, sizeof(payer));
    const char *charge = qe_option_get(qe, YRP_KEY_CHARGE);
    accessuser_t *au = instance_user(cc);
    if (cc->connector != nullptr && cc->connector->auh != nullptr && cc->connector->auh->dbprofile != nullptr &&
        au != nullptr && charge != nullptr && *charge != '\0') {
      profile = cc->connector->auh->dbprofile;
      payer_connector = cc->connector;
      payer.userid = au->userid;
      payer.flags = au->flags;
      payer.user = xstrdup(au->user);
      payer.charges = au->charges;
    } else {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: %s no extra charge for message `%s'\n", __func__, label, msgid);
      return;
    }
  }
  int batch = (connector_getflags(payer_connector, 2) & CONNF3_BATCH_USER_UPDATES) != 0;
  if (msgtype == YRP_MSGTYPE_HLR_LOOKUP) {
    // A lookup costs one from creditslookup, whatever the message's own charge says, and is
    // recorded only when the schema version is unknown (below 0) or above 44.
    if (globalprofile_schema < 0 || globalprofile_schema > 44)
      user_add_op(profile, payer.userid, payer.user, COL_CREDITSLOOKUP, nullptr, " + 1", batch);
    kjo_free(payer.user);
    return;
  }
  int npdus = qe_option_getint(qe, YRP_KEY_PDUSEQMAX, 0);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s message `%s' has %d pdus, %d acknowledged, %d refused\n", __func__, label,
       msgid, npdus, qe->npdusacked, qe->npdusnaked);
  // With this flag the payer is charged for acknowledged PDUs only; otherwise the count comes from
  // the message.
  if ((connector_getflags(cc->connector, 1) & CONNF2_NOCHARGEFAILED) != 0)
    npdus = qe->npdusacked;
  int parts = pbuf_size(qe_merged_parts(qe));
  // Each part of a merged message had its own reservation at reception. For 3 parts at a default
  // of 1, the text becomes "3 * 1" and the units 3, and at least 3 PDUs are charged. A reservation
  // of "0" stays as it is.
  if (parts > 1) {
    if (reserved != "0")
      reserved = std::to_string(parts) + " * " + reserved;
    reserved_units *= parts;
    if (npdus < parts)
      npdus = parts;
  }
  filterlist_t *rules = payer.charges != nullptr ? payer.charges : cc->connector->charges;
  // The charge per PDU: the message's own, the rules', else the default;
  // whatever its source, only a number is accepted.
  amount_t charge = def;
  const char *given = qe_option_get(qe, YRP_KEY_CHARGE);
  vbuf_t ruled;
  vbuf_init0(&ruled);
  const char *source = nullptr;
  // The first source found decides: the message's charge, then a matching rule. A source that is
  // not a number falls back to the default and does not move on to the next source.
  if (given != nullptr && *given != '\0')
    source = given;
  else if (rules != nullptr && filterlist_match(rules, qe, &ruled) == 1)
    source = vbuf_tostring(&ruled);
  if (source != nullptr && credit_parse_amount(source, &charge) != 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s charge `%s' of message `%s' is not a number, using the default charge\n",
         __func__, label, source, msgid);
    charge = def;
  }
  vbuf_freeptr(&ruled);
  std::string chargetext = amount_text(charge);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s correct charge for message `%s' with %d pdus is %s (per pdu)\n", __func__,
       label, msgid, npdus, chargetext.c_str());
  if ((payer.flags & ACCESSUSER_FLAG_CREDITS) != 0) {
    amount_t total;
    amount_multiply(&charge, npdus, &total);
    amount_t back{-reserved_units, 0};
    // Only the difference is booked. For 3 PDUs at 1 with 1 reserved, 3 - 1 = 2 more are taken.
    // With no PDUs to charge the total is 0 - 1 = -1, which returns the reservation; a total of 0
    // needs no statement.
    amount_add(&total, &back);
    if ((total.i != 0 || total.d != 0) && profile != nullptr) {
      vbuf_t sql;
      vbuf_init0(&sql);
      append_counter_charge(&sql, total, payer.userid);
      db_run_sql(profile, &sql);
      vbuf_freeptr(&sql);
    }
  } else if ((payer.flags & ACCESSUSER_FLAG_BALANCE) != 0) {
    // For 3 PDUs at 0.05 and a default of 1 the update adds " + 1" and subtracts " + 3 * 0.05", so
    // with the 1 taken at reception the message costs 0.15 in all. With no PDUs only the
    // reservation goes back.
    std::string subs = npdus > 0 ? fragment(npdus, chargetext) : std::string();
    user_add_op(profile, payer.userid, payer.user, COL_CHARGE_BALANCE, (" + " + reserved).c_str(),
                subs.empty() ? nullptr : subs.c_str(), batch);
  }
  kjo_free(payer.user);
}

// Reads one credit column as the text the database returns. Without a username the session's user
// is read, who must have the balance flag unless a column is named. Returns 0 when the row exists,
// with out left empty for a NULL value, and -1 otherwise. Charges still waiting for a flush are
// not included.
int access_get_charge_balance(connectorchild_t *cc, vbuf_t *out, const char *column, const char *username)
{
  if (out == nullptr)
    return -1;
  vbuf_init(out);
  if (cc == nullptr || cc->connector == nullptr || cc->connector->auh == nullptr ||
      cc->connector->auh->dbprofile == nullptr)
    return -1;
  if (column != nullptr && user_column_index(column) < 0)
    return -1;
  int userid = 0;
  if (username == nullptr) {
    accessuser_t *au = instance_user(cc);
    if (au == nullptr || (column == nullptr && (au->flags & ACCESSUSER_FLAG_BALANCE) == 0))
      return -1;
    userid = au->userid;
  }
  AuDbh dbh(cc->connector->auh->dbprofile);
  if (dbh.get() == nullptr)
    return -1;
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append(&sql, "SELECT ");
  vbuf_append(&sql, column != nullptr ? column : "charge_balance");
  vbuf_append(&sql, " from ");
  db_appendtablename(&sql, "quzuser");
  if (username != nullptr) {
    vbuf_append(&sql, " WHERE username = ");
    db_appendstring(dbh.get(), &sql, username);
  } else {
    vbuf_append(&sql, " WHERE userid = ");
    vbuf_appendint(&sql, userid);
  }
  dbresult_t *r = au_fetch(dbh.get(), &sql);
  vbuf_freeptr(&sql);
  int rc = -1;
  if (r != nullptr && r->nrows > 0 && r->nfields > 0) {
    if (r->rows[0][0] != nullptr)
      vbuf_appendbuf(out, r->rows[0][0]);
    rc = 0;
  }
  dbresult_free(r);
  return rc;
}

void user_counter_cb(const char *key, int peer_nodeid, double p, double n)
{
  if (key == nullptr || mark_lock == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: Orvane update: key %s nodeid %d p %.4lf n %.4lf\n", __func__, key, peer_nodeid, p,
       n);
  std::string k = key;
  size_t slash = k.find('/');
  // The key is user/column as sent by user_info_reload. A key without a slash is taken as the
  // user's charge_balance.
  std::string user = k.substr(0, slash);
  std::string column = slash == std::string::npos ? "charge_balance" : k.substr(slash + 1);
  if (user_column_index(column.c_str()) < 0) {
    xlog(XF_GENERAL + XL_WARNING, "%s: counter %s names no credit column\n", __func__, key);
    return;
  }
  if (globalprofile != nullptr) {
    AuDbh dbh(globalprofile);
    if (dbh.get() != nullptr) {
      char pt[64], nt[64];
      snprintf(pt, sizeof(pt), "%.4lf", p);
      snprintf(nt, sizeof(nt), "%.4lf", n);
      vbuf_t sql;
      vbuf_init0(&sql);
      vbuf_append(&sql, "INSERT INTO ");
      db_appendtablename(&sql, "quzuser_credits");
      vbuf_append(&sql, " (nodeid, username, colname, p, n) VALUES (");
      vbuf_appendint(&sql, peer_nodeid);
      vbuf_append(&sql, ", ");
      db_appendstring(dbh.get(), &sql, user.c_str());
      vbuf_append(&sql, ", ");
      db_appendstring(dbh.get(), &sql, column.c_str());
      vbuf_append(&sql, ",");
      vbuf_append(&sql, pt);
      vbuf_append(&sql, ", ");
      vbuf_append(&sql, nt);
      // The peer sends totals, not differences, so keeping the larger value makes repeated or late
      // updates harmless: with 10 stored, an update of 8 leaves 10, and 12 is stored as 12.
      vbuf_append(&sql, ") ON DUPLICATE KEY UPDATE p = GREATEST(COALESCE(p, 0), ");
      vbuf_append(&sql, pt);
      vbuf_append(&sql, "), n = GREATEST(COALESCE(n, 0), ");
      vbuf_append(&sql, nt);
      vbuf_append(&sql, ")");
      dbresult_free(au_fetch(dbh.get(), &sql));
      vbuf_freeptr(&sql);
    }
  }
  // The pair is summed at the next flush; only the mark lock is taken here.
  mutex_lock(mark_lock);
  // Queued after the row was written, so a summarize that takes this mark reads the new totals.
  pending_marks->emplace_back(user, column);
  mutex_unlock(mark_lock);
}

namespace {

/* A peer's counter update, from the replication node's receive path. */
void orvane_counter_cb(orvane_t *, const zq_counter_value_t *v)
{
  user_counter_cb(v->name, (int)v->nodeid, v->p, v->n);
}

/* Starts the replication node when ORVANE_ME is set and contacts every
 * ORVANE_PEER. */
void start_replication(dynconf3_t *conf)
{
  vbuf_t *me = nullptr, *listen = nullptr;
  dynconf3_get_string_value(conf, CONF_ORVANE_ME, &me);
  dynconf3_get_string_value(conf, CONF_ORVANE_LISTEN, &listen);
  if (me != nullptr && vbuf_length(me) > 0) {
    gn = zq_init(vbuf_notnull(me), (uint32_t)nodeid,
                 listen != nullptr && vbuf_length(listen) > 0 ? vbuf_notnull(listen) : nullptr);
    if (gn == nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: ORVANE_ME is set, but Orvane cannot be started\n", __func__);
    } else {
      // The callback is set before any peer is contacted, so the counters that a contact brings in
      // have somewhere to go.
      zq_set_counter_cb(gn, orvane_counter_cb);
      pbuf_t peers;
      pbuf_init(&peers, 4, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
      dynconf3_append_pbuf(conf, CONF_ORVANE_PEER, CONF_TYPE_STRING, &peers);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: found %d peers\n", __func__, pbuf_size(&peers));
      for (int i = 0; i < pbuf_size(&peers); i++)
        zq_contact(gn, vbuf_notnull(static_cast<vbuf_t *>(pbuf_getat(&peers, i))));
      pbuf_destroy(&peers);
    }
  }
  vbuf_destroy(me);
  vbuf_destroy(listen);
}

} // namespace

// Sets up the module once; later calls return at once. The locks and the map are made even without
// per-node rows, because batched charges need them in both modes.
void user_ops_init(dynconf3_t *conf)
{
  if (ops_lock != nullptr)
    return;
  ops_lock = mutex_create2("user_ops_lock");
  info_lock = mutex_create2("user_info_lock");
  mark_lock = mutex_create2("user_mark_lock");
  user_ops = new std::map<std::pair<dbprofile_t *, int>, user_ops_t *>();
  user_info = new std::vector<user_replication_info_t>();
  pending_marks = new std::vector<std::pair<std::string, std::string>>();
  nodeid = get_nodeid(conf);
  if (!use_quzuser_credits)
    return;
  if (nodeid == 0) {
    xlog(XF_GENERAL + XL_WARNING,
         "%s: USE_QUZUSER_CREDIT is set, but NODEID is not. USE_QUZUSER_CREDIT is therefore disabled.\n", __func__);
    // Clearing the setting makes per_node false, so charges go directly to the columns of quzuser
    // and no sums are run. The same happens when the table check fails.
    use_quzuser_credits = 0;
    return;
  }
  if (!verify_credit_table()) {
    use_quzuser_credits = 0;
    return;
  }
  // Replication starts only after the locks and pending_marks exist, since a peer's counter may
  // arrive from this point on and user_counter_cb uses them.
  start_replication(conf);
  load_pairs();
}

void user_ops_reload(void)
{
  if (use_quzuser_credits && ops_lock != nullptr)
    load_pairs();
}

// Writes all pending charges and, when asked, refreshes the summed balances. The order matters:
// the sums read this node's rows, so the new charges must be in them first. Calls from user_add_op
// and the shutdown pass 0 and leave out the sums.
void user_ops_flush(int summarize_flag)
{
  if (ops_lock == nullptr)
    return;
  std::vector<sql_update_t> updates = take_updates();
  flush_updates(updates);
  if (summarize_flag && use_quzuser_credits)
    summarize(xgetsecs2(__func__));
}

void user_ops_shutdown(void)
{
  if (ops_lock == nullptr)
    return;
  // The last charges are written before anything is released; what still
  // cannot be written is logged with its amounts.
  user_ops_flush(0);
  // The node is stopped while the locks and pending_marks still exist, because its callback uses
  // them.
  zq_shutdown(&gn);
  // After the final flush the map holds just what failed and was put back, so taking the updates
  // again yields exactly the amounts to log.
  std::vector<sql_update_t> left = take_updates();
  for (const auto &u : left)
    xlog(XF_GENERAL + XL_ERROR, "%s: charges not written for user %s column %s: adds `%s' subs `%s'\n", __func__,
         u.username.c_str(), kColumns[u.column], u.adds.c_str(), u.subs.c_str());
  for (auto &entry : *user_ops)
    ops_free(entry.second);
  delete user_ops;
  user_ops = nullptr;
  delete user_info;
  user_info = nullptr;
  delete pending_marks;
  pending_marks = nullptr;
  mutex_destroy(ops_lock);
  mutex_destroy(info_lock);
  mutex_destroy(mark_lock);
  ops_lock = info_lock = mark_lock = nullptr;
}

std::string user_ops_pending(dbprofile_t *profile, int userid, int column)
{
  std::string out;
  if (ops_lock == nullptr || column < 0 || column >= COL_COUNT)
    return out;
  mutex_lock(ops_lock);
  auto it = user_ops->find(std::make_pair(profile, userid));
  // An entry with nothing pending gives "|", while a user without an entry gives an empty string.
  if (it != user_ops->end())
    out = std::string(vbuf_tostring(&it->second->adds[column])) + "|" + vbuf_tostring(&it->second->subs[column]);
  mutex_unlock(ops_lock);
  return out;
}

extern "C" int yrp_genorvaneinfo(connectorthread_t *ct, yrp_oh_t *reply)
{
  (void)ct;
  // Without a replication node the reply is left as it is, and the call still returns 0.
  if (gn != nullptr)
    zq_generate_yrp(gn, reply);
  return 0;
}
