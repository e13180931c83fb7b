/*
 * routelog_writer.cpp - writes the route log's statements to the global
 * database from a thread of its own, so that the threads that take and
 * send messages never wait for the database, and in batches: up to
 * kBatch writes in one transaction, the inserts of new messages joined
 * into multi-row INSERTs.
 *
 * Nothing is lost to a database that is away. A batch that fails for want
 * of a connection goes back to the front of the queue and is tried again
 * once a second until the server answers; meanwhile the queue keeps up to
 * ROUTELOG_WRITER_LIMIT writes, and what comes beyond that is dropped and
 * logged. While the server answers, a thread that logs waits when more
 * than kBackpressure writes are queued, so a slow database slows the
 * gateway rather than losing its log. Nothing is written twice either: the writer's connection is
 * flagged DBH_FLAG_NOWAIT, so the driver never sends a statement again on
 * its own, and a transaction whose COMMIT lost its answer is looked up by
 * the mark every batch leaves in quzsystem ("routelog_batch_" and the
 * node id) before the batch is sent again.
 *
 * Locking: `cond`'s mutex guards the queue and the counters; the
 * database is used without it, by the writer thread only.
 */
#include "routelog_writer.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "cond.h"
#include "dbprofile.h"
#include "scoped.h"
#include "threadtype.h"
#include "xlog.h"

namespace {

/* Writes per transaction. */
constexpr size_t kBatch = 500;
/* A joined INSERT is cut at about this many bytes (the server's packet
 * limit is 16 MiB by default). */
constexpr size_t kMaxStatement = 1 << 20;
/* Writes waiting beyond which a thread that logs waits for the writer,
 * unless the database is away. */
constexpr size_t kBackpressure = 50000;
/* Statements sent in one round trip. */
constexpr size_t kPerRoundTrip = 200;
/* The pause between two tries while the database is away. */
constexpr int kRetryMsecs = 1000;

kjocond_t cond = KJOCOND_INITIALIZER;
std::deque<routelog_write> queue;
bool running = false;  // the thread is up
bool stopping = false; // stop once the queue is empty (or give_up)
bool give_up = false;  // stop now, leave what waits
bool outage = false;   // the last try found no connection
uint64_t queued = 0;   // writes ever queued
uint64_t handled = 0;  // writes ever written (or refused by the server)
uint64_t dropped = 0;  // writes dropped at the limit during this outage
bool limit_logged = false;
int node = 0;

// The writer thread's own: its connection, the mark of a batch whose
// COMMIT got no answer, and the serial of the marks.
DBH *own = nullptr;
std::string unsure_mark;
uint64_t mark_serial = 0;
const std::string process_token = std::to_string((long long)time(nullptr)) + "." + std::to_string(getpid());

enum class Outcome { written, no_connection, again };

/* Milliseconds on the monotonic clock, for the waits' deadlines. */
int64_t now_msecs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

/* The batch's statements in the order they run: the new messages' inserts
 * joined by head, then every other statement in queue order. */
std::vector<std::string> statements_of(const std::vector<routelog_write> &batch)
{
  std::vector<std::string> out;
  std::map<std::string, std::vector<std::string>> joined; // head -> statements being built
  std::vector<std::string> heads;                         // first-seen order
  for (const routelog_write &w : batch) {
    if (!w.is_new)
      continue;
    for (const routelog_statement &s : w.statements) {
      if (s.rows.empty()) {
        out.push_back(s.head);
        continue;
      }
      auto &list = joined[s.head];
      if (list.empty())
        heads.push_back(s.head);
      if (list.empty() || list.back().size() + s.rows.size() > kMaxStatement)
        list.push_back(s.head + " " + s.rows);
      else
        list.back().append(",").append(s.rows);
    }
  }
  std::vector<std::string> inserts;
  for (const std::string &h : heads)
    for (std::string &s : joined[h])
      inserts.push_back(std::move(s));
  out.insert(out.begin(), std::make_move_iterator(inserts.begin()), std::make_move_iterator(inserts.end()));
  for (const routelog_write &w : batch) {
    if (w.is_new)
      continue;
    for (const routelog_statement &s : w.statements)
      out.push_back(s.rows.empty() ? s.head : s.head + " " + s.rows);
  }
  return out;
}

/* Runs one statement on the writer's connection: 0 or the error. */
int run(DBH *dbh, const std::string &text, dbresult_t **result = nullptr)
{
  vbuf_t sql;
  vbuf_init0(&sql);
  vbuf_append2(&sql, text.data(), (int)text.size());
  int err = 0;
  int rc = db_exec(dbh, &sql, 3, &err);
  vbuf_freeptr(&sql);
  if (result != nullptr)
    *result = dbh->dbresult;
  else
    dbresult_free(dbh->dbresult);
  dbh->dbresult = nullptr;
  return rc == 0 ? 0 : err != 0 ? err : -1;
}

std::string mark_table()
{
  vbuf_t v;
  vbuf_init0(&v);
  db_appendtablename(&v, "quzsystem");
  std::string out(vbuf_tostring(&v), (size_t)vbuf_length(&v));
  vbuf_freeptr(&v);
  return out;
}

std::string mark_key(int nodeid) { return "'routelog_batch_" + std::to_string(nodeid) + "'"; }

Outcome write_batch(DBH *dbh, const std::vector<routelog_write> &batch, int nodeid)
{
  if (!unsure_mark.empty()) {
    // The last COMMIT got no answer: its mark tells whether it was made.
    dbresult_t *r = nullptr;
    int e = run(dbh, "SELECT value FROM " + mark_table() + " WHERE keyname = " + mark_key(nodeid), &r);
    if (db_error_is_connection(e)) {
      dbresult_free(r);
      return Outcome::no_connection;
    }
    bool made = r != nullptr && r->nrows > 0 && r->nfields > 0 && r->rows[0][0] != nullptr &&
                unsure_mark == vbuf_tostring(r->rows[0][0]);
    dbresult_free(r);
    unsure_mark.clear();
    if (made) {
      xlog(XF_GENERAL + XL_INFO, "routelog_writer: the batch whose commit went unanswered was written\n");
      return Outcome::written;
    }
  }
  int e = run(dbh, "START TRANSACTION");
  if (e != 0)
    return db_error_is_connection(e) ? Outcome::no_connection : Outcome::again;
  // The statements go out many to a round trip where the driver can;
  // a refused one is skipped and the rest sent on.
  const std::vector<std::string> all = statements_of(batch);
  for (size_t pos = 0; pos < all.size();) {
    size_t end = pos;
    std::string chunk;
    while (end < all.size() && end - pos < kPerRoundTrip &&
           (chunk.empty() || chunk.size() + all[end].size() < kMaxStatement)) {
      if (!chunk.empty())
        chunk += ";\n";
      chunk += all[end++];
    }
    vbuf_t sql;
    vbuf_init0(&sql);
    vbuf_append2(&sql, chunk.data(), (int)chunk.size());
    int done = 0;
    int rc = db_exec_batch(dbh, &sql, &done, &e);
    vbuf_freeptr(&sql);
    if (rc == -2) { // one by one
      done = 0;
      e = 0;
      for (size_t i = pos; i < end && e == 0; i++, done++)
        e = run(dbh, all[i]);
      if (e != 0)
        done--;
    }
    if (db_error_is_connection(e))
      return Outcome::no_connection; // the server rolls the transaction back
    if (e == 1213 || e == 1205) {
      // A deadlock ended the transaction: the whole batch again.
      run(dbh, "ROLLBACK");
      return Outcome::again;
    }
    // Any other refusal is the statement's alone (logged by the driver);
    // the rest of the batch goes on, as the route log always has.
    pos += e == 0 ? end - pos : (size_t)done + 1;
  }
  std::string mark = process_token + "." + std::to_string(++mark_serial);
  e = run(dbh, "INSERT INTO " + mark_table() + " (keyname, value) VALUES (" + mark_key(nodeid) + ", '" + mark +
                   "') ON DUPLICATE KEY UPDATE value = VALUES(value)");
  if (db_error_is_connection(e))
    return Outcome::no_connection;
  e = run(dbh, "COMMIT");
  if (db_error_is_connection(e)) {
    unsure_mark = mark;
    return Outcome::no_connection;
  }
  return e == 0 ? Outcome::written : Outcome::again;
}

/* One batch on the writer's own connection to the global profile (not
 * one of the pool's, which the threads that build statements and run
 * logins share; a batch holds its connection for a while). */
Outcome write_on_profile(const std::vector<routelog_write> &batch, int nodeid)
{
  dbprofile_t *profile = globalprofile;
  if (profile == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "routelog_writer: no global database profile; %zu route-log writes dropped\n",
         batch.size());
    return Outcome::written;
  }
  if (own != nullptr && own->profile != profile) {
    dbh_free(own);
    own = nullptr;
  }
  if (own == nullptr)
    own = dbh_open_own(profile, DBH_FLAG_NOWAIT);
  if (own == nullptr)
    return Outcome::no_connection;
  return write_batch(own, batch, nodeid);
}

int writer_run(void *, kjothread_t *)
{
  cond_guard g(&cond);
  for (;;) {
    while (queue.empty() && !stopping && !give_up)
      g.wait();
    if (give_up || (queue.empty() && stopping))
      break;
    size_t n = queue.size() < kBatch ? queue.size() : kBatch;
    std::vector<routelog_write> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; i++) {
      batch.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    const int nodeid = node;
    g.unlock();
    Outcome o = write_on_profile(batch, nodeid);
    g.lock();
    if (o == Outcome::written) {
      handled += batch.size();
      if (outage) {
        outage = false;
        xlog(XF_GENERAL + XL_WARNING, "routelog_writer: the database answers again; %zu route-log writes wait\n",
             queue.size());
      }
      if (dropped > 0 && queue.size() < ROUTELOG_WRITER_LIMIT / 2) {
        xlog(XF_GENERAL + XL_ERROR, "routelog_writer: %llu route-log writes were dropped while the limit of %zu "
             "was reached\n", (unsigned long long)dropped, ROUTELOG_WRITER_LIMIT);
        dropped = 0;
        limit_logged = false;
      }
      kjocond_broadcast_locked(&cond);
      continue;
    }
    // Back to the front, in order, for the next try.
    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
      queue.push_front(std::move(*it));
    if (o == Outcome::no_connection) {
      if (!outage) {
        outage = true;
        xlog(XF_GENERAL + XL_WARNING, "routelog_writer: the database cannot be reached; route-log writes are "
             "kept (up to %zu) and written when it is back\n", ROUTELOG_WRITER_LIMIT);
      }
      kjocond_broadcast_locked(&cond); // a sync waiting for us gives up
      if (!give_up)
        kjocond_wait(&cond, kRetryMsecs);
    }
  }
  dbh_free(own);
  own = nullptr;
  running = false;
  kjocond_broadcast_locked(&cond);
  return 0;
}

} // namespace

int routelog_writer_put(routelog_write &&w)
{
  cond_guard g(&cond);
  // While the database answers, a writer that falls behind slows the
  // threads that log instead of piling up their writes.
  while (running && !outage && !stopping && queue.size() >= kBackpressure)
    kjocond_wait(&cond, 100);
  if (queue.size() >= ROUTELOG_WRITER_LIMIT) {
    dropped++;
    if (!limit_logged) {
      limit_logged = true;
      xlog(XF_GENERAL + XL_ERROR, "routelog_writer: %zu route-log writes wait for the database, the limit; "
           "newer ones are dropped\n", queue.size());
    }
    return -1;
  }
  queue.push_back(std::move(w));
  queued++;
  if (!running) {
    running = true;
    stopping = give_up = false;
    if (kjothread_create(writer_run, nullptr) != 0) {
      running = false;
      xlog(XF_GENERAL + XL_ERROR, "routelog_writer: the writer thread could not be started\n");
    }
  }
  kjocond_broadcast_locked(&cond);
  return 0;
}

int routelog_writer_sync(int msecs)
{
  int64_t until = now_msecs() + msecs;
  cond_guard g(&cond);
  const uint64_t target = queued;
  while (handled < target && running && !outage) {
    int64_t left = until - now_msecs();
    if (left <= 0)
      break;
    kjocond_wait(&cond, (int)left);
  }
  return handled >= target ? 0 : -1;
}

bool routelog_writer_in_outage()
{
  cond_guard g(&cond);
  return outage;
}

void routelog_writer_stop(int msecs)
{
  int64_t until = now_msecs() + msecs;
  cond_guard g(&cond);
  if (!running && queue.empty())
    return;
  stopping = true;
  kjocond_broadcast_locked(&cond);
  while (running) {
    int64_t left = until - now_msecs();
    if (left <= 0 && !give_up) {
      give_up = true;
      kjocond_broadcast_locked(&cond);
    }
    kjocond_wait(&cond, left > 0 ? (int)left : 100);
  }
  if (!queue.empty())
    xlog(XF_GENERAL + XL_ERROR, "routelog_writer: %zu route-log writes could not be written before the stop\n",
         queue.size());
  queue.clear();
  stopping = give_up = outage = false;
  unsure_mark.clear();
}

void routelog_writer_set_node(int nodeid)
{
  cond_guard g(&cond);
  node = nodeid;
}
