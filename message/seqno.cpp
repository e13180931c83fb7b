/*
 * seqno.cpp - issuing message ids and keeping them unique across restarts.
 *
 * Invariant: while the id file is open, every id handed out is below the
 * number the file holds on disk (`last_reserved`, written and synced
 * before the first id that needs it is issued). After a crash the next
 * start reads that number as the last issued id and continues above it,
 * so at most IDWINDOW numbers are skipped and none is issued twice. A
 * reservation whose write or sync fails is not counted: the id that
 * needed it is refused and the next request tries again.
 *
 * Older installations kept the counter in a LevelDB record, a Tokyo
 * Cabinet hash file or a text file "seqno"; start-up takes the value over
 * from the first of them that has one. A Tokyo Cabinet file that was
 * opened stays open and receives every reservation until a LevelDB write
 * succeeds, at which point its record is dropped (and the file deleted
 * once empty).
 *
 * All state is guarded by the mutex of `synced`. A reservation is written and synced by
 * one caller at a time with the lock let go (`syncing` set), and ids past
 * the reservation on disk are issued only once it has landed, so the file
 * never lags behind an issued id. Callers that need an id beyond the
 * reservation while one is being synced wait for the next write, and that
 * write reserves for all of them at once: the window grows by the number
 * of ids the waiting callers need, so one sync serves everybody who waited
 * for it. A caller that announced the rest of its burst
 * (xgetseqno_expect) needs that many more, so a reader working through a
 * burst of submissions syncs once for the burst.
 */
#include "seqno.h"

#include "dbprofile.h"
#include "dynconf3.h"
#include "quzd.h"
#include "scoped.h"
#include "tcdriver.h"
#include "vbuftype.h"
#include "xlog.h"
#include "xtime.h"

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>
#include <leveldb/c.h>
#include <sys/stat.h>
#include <tchdb.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <string>

namespace {

constexpr int kUuidSchema = 46;
constexpr const char *kIdFile = "seqno2";
constexpr const char *kStoreName = "seqno";
constexpr const char *kRecordKey = "seqno";

struct seqno_state {
  bool open = false;
  bool syncing = false;  // a reservation is being written (lock let go)
  int waiting = 0;       // ids the waiting callers need from the next reservation
  int64_t last_issued = 0;
  int64_t last_reserved = 0;
  int window = 1;
  int node = 0;
  int uuid = 0;
  int fd = -1;
  std::string idfile;
  vbuf_t *wbuf = nullptr;
  leveldb_t *ldb = nullptr;
  leveldb_readoptions_t *ldb_read = nullptr;
  leveldb_writeoptions_t *ldb_write = nullptr;
  TCHDB *tc = nullptr;
  std::string tcpath;
};

seqno_state st;
// Ids the calling thread announced it will ask for right after its next
// one (xgetseqno_expect); taken into that next request's reservation.
thread_local int t_expected = 0;
// Its mutex guards st; every waiter is woken whenever a reservation write
// ends.
kjocond_t synced = KJOCOND_INITIALIZER;

int64_t nodebase(int node)
{
  return (int64_t)node * SEQNO_NODEBASE;
}

bool file_exists(const std::string &path)
{
  struct stat sb;
  return stat(path.c_str(), &sb) == 0;
}

/* The decimal number at the start of a text; 0 when there is none. */
int64_t parse_id(const char *text)
{
  if (text == nullptr)
    return 0;
  return strtoll(text, nullptr, 10);
}

/* ---- the id file ------------------------------------------------------- */

void idfile_open(const std::string &dir)
{
  st.idfile = dir + "/" + kIdFile;
  st.fd = open(st.idfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (st.fd < 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: can't open `%s': %s, ids are not kept across restarts\n", "qe_seqno_init",
         st.idfile.c_str(), strerror(errno));
    return;
  }
  char buf[64];
  ssize_t n = pread(st.fd, buf, sizeof buf - 1, 0);
  if (n > 0) {
    buf[n] = '\0';
    st.last_issued = parse_id(buf);
    xlog(XF_GENERAL + XL_DEBUG, "%s: read seqno %ld from file `%s'\n", "qe_seqno_init", (long)st.last_issued,
         st.idfile.c_str());
  }
}

/* Writes the reservation and syncs it; true only when both succeeded. */
bool idfile_write(int64_t value)
{
  vbuf_init(st.wbuf);
  vbuf_appendint64(st.wbuf, value);
  vbuf_appendbyte(st.wbuf, '\n');
  ssize_t n = pwrite(st.fd, st.wbuf->ptr, st.wbuf->len, 0);
  if (n != (ssize_t)st.wbuf->len) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not write %ld to `%s': %s\n", "xgetseqno", (long)value,
         st.idfile.c_str(), n < 0 ? strerror(errno) : "short write");
    return false;
  }
  if (fsync(st.fd) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not sync `%s': %s\n", "xgetseqno", st.idfile.c_str(),
         strerror(errno));
    return false;
  }
  return true;
}

/* ---- LevelDB ----------------------------------------------------------- */

void ldb_open_existing(const std::string &dir)
{
  std::string path = dir + "/leveldb/" + kStoreName;
  if (!file_exists(path))
    return;
  leveldb_options_t *options = leveldb_options_create();
  char *err = nullptr;
  st.ldb = leveldb_open(options, path.c_str(), &err);
  leveldb_options_destroy(options);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", "qe_seqno_init", err,
         path.c_str());
    leveldb_free(err);
    st.ldb = nullptr;
    return;
  }
  st.ldb_read = leveldb_readoptions_create();
  st.ldb_write = leveldb_writeoptions_create();
  xlog(XF_GENERAL + XL_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", "qe_seqno_init",
       kStoreName, (void *)st.ldb, path.c_str());
}

void ldb_close_store()
{
  if (st.ldb == nullptr)
    return;
  leveldb_close(st.ldb);
  leveldb_readoptions_destroy(st.ldb_read);
  leveldb_writeoptions_destroy(st.ldb_write);
  st.ldb = nullptr;
  st.ldb_read = nullptr;
  st.ldb_write = nullptr;
}

int64_t ldb_read_id()
{
  size_t len = 0;
  char *err = nullptr;
  char *value = leveldb_get(st.ldb, st.ldb_read, kRecordKey, strlen(kRecordKey), &len, &err);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: leveldb_get for `%s' returned error `%s'\n", "qe_seqno_init", kRecordKey,
         err);
    leveldb_free(err);
    return 0;
  }
  if (value == nullptr)
    return 0;
  std::string text(value, len);
  leveldb_free(value);
  int64_t id = parse_id(text.c_str());
  xlog(XF_GENERAL + XL_DEBUG2, "%s: got value `%s' (length %d), current seqno is %ld\n", "qe_seqno_init",
       text.c_str(), (int)len, (long)id);
  return id;
}

bool ldb_write_id(int64_t value)
{
  std::string text = std::to_string(value);
  char *err = nullptr;
  leveldb_put(st.ldb, st.ldb_write, kRecordKey, strlen(kRecordKey), text.data(), text.size(), &err);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not %s record: %s\n", __func__, "save", err);
    leveldb_free(err);
    return false;
  }
  return true;
}

/* ---- Tokyo Cabinet ----------------------------------------------------- */

/* Opens an existing file for writing; a missing file is no error. Returns
 * -1 when the file exists but cannot be opened (it is left in place). */
int tc_open_existing()
{
  if (!file_exists(st.tcpath))
    return 0;
  TCHDB *hdb = tchdbnew();
  tchdbsetmutex(hdb);
  if (!tchdbopen(hdb, st.tcpath.c_str(), HDBOWRITER)) {
    int ecode = tchdbecode(hdb);
    tchdbdel(hdb);
    if (ecode == TCENOFILE)
      return 0;
    xlog(XF_GENERAL + XL_ERROR, "%s: could not open `%s': %s\n", "qe_seqno_init", st.tcpath.c_str(),
         tchdberrmsg(ecode));
    return -1;
  }
  st.tc = hdb;
  return 0;
}

int64_t tc_read_id()
{
  int size = 0;
  void *value = tchdbget(st.tc, kRecordKey, (int)strlen(kRecordKey), &size);
  if (value == nullptr)
    return 0;
  int64_t id = 0;
  if (size == 8) {
    memcpy(&id, value, 8);
  } else if (size == 4) {
    int32_t small;
    memcpy(&small, value, 4);
    id = small;
  }
  tcfree(value);
  return id;
}

bool tc_write_id(int64_t value)
{
  if (!tc_put(st.tc, kRecordKey, (int)strlen(kRecordKey), &value, (int)sizeof value)) {
    if (!tc_refused_for_room())
      xlog(XF_GENERAL + XL_ERROR, "%s: could not save record: %s\n", __func__, tchdberrmsg(tc_ecode(st.tc)));
    return false;
  }
  return true;
}

void tc_close_store()
{
  if (st.tc == nullptr)
    return;
  tchdbclose(st.tc);
  tchdbdel(st.tc);
  st.tc = nullptr;
}

/* Once LevelDB holds the counter, the old record goes; an empty file too. */
void tc_drop_record()
{
  tchdbout(st.tc, kRecordKey, (int)strlen(kRecordKey));
  if (tchdbrnum(st.tc) == 0) {
    tc_close_store();
    unlink(st.tcpath.c_str());
  }
}

/* ---- legacy text files ------------------------------------------------- */

int64_t legacy_read(const std::string &path)
{
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr)
    return 0;
  char line[64];
  int64_t id = 0;
  if (fgets(line, sizeof line, fp) != nullptr)
    id = parse_id(line);
  fclose(fp);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: got seqno %ld from `%s'\n", "qe_seqno_init", (long)id, path.c_str());
  return id;
}

/* ---- reservation ------------------------------------------------------- */

/* Reserves ids up to `value` in every open store. True when the
 * reservation is durable: the id file took it, or there is no id file. */
bool reserve(int64_t value)
{
  bool durable = true;
  if (st.fd >= 0)
    durable = idfile_write(value);
  if (st.ldb != nullptr && ldb_write_id(value) && st.tc != nullptr)
    tc_drop_record();
  if (st.tc != nullptr)
    tc_write_id(value);
  return durable;
}

} // namespace

/* ---- node numbers ------------------------------------------------------ */

int seqno_check_nodeid(long value)
{
  if (value > SEQNO_MAXNODE) {
    xlog(XF_GENERAL + XL_ERROR, "%s: NODEID can not be higher than 8999 => value %d ignored\n",
         "qe_seqno_get_nodeid", (int)value);
    return 0;
  }
  return (int)value;
}

int qe_seqno_get_nodeid(dynconf3_t *conf)
{
  return seqno_check_nodeid(dynconf3_get_long_value(conf, CONF_NODEID, 0));
}

int get_nodeid(dynconf3_t *conf)
{
  return qe_seqno_get_nodeid(conf);
}

int seqno_nodeno(int64_t id)
{
  return (int)(id / SEQNO_NODEBASE);
}

int64_t seqno_nodemask(int node)
{
  return nodebase(node);
}

/* ---- life cycle -------------------------------------------------------- */

int qe_seqno_init2(const seqno_setup_t *setup)
{
  if (setup == nullptr || setup->spooldir == nullptr)
    return -1;
  const std::string dir = setup->spooldir;
  const bool restart = setup->restart >= 0;

  if (st.open)
    qe_seqno_shutdown();
  st = seqno_state();
  st.open = true;
  st.wbuf = vbuf_create(32, 0);
  st.window = setup->window >= 0 ? setup->window : 1;
  st.uuid = setup->uuid;
  if (st.uuid && setup->schema >= 0 && setup->schema < kUuidSchema) {
    xlog(XF_GENERAL + XL_WARNING,
         "%s: global option UUID requires database schema 46 or later, but the database has schema %d. "
         "Please upgrade the schema or remove the UUID option. The UUID option is now ignored.\n",
         "qe_seqno_init", setup->schema);
    st.uuid = 0;
  }

  idfile_open(dir);

  if (st.last_issued <= 0 && setup->backend == BACKEND_LEVELDB)
    ldb_open_existing(dir);

  st.tcpath = dir + "/" + kStoreName + ".hdb";
  if (st.last_issued <= 0 && file_exists(st.tcpath)) {
    if (restart)
      unlink(st.tcpath.c_str());
    if (tc_open_existing() != 0) {
      qe_seqno_shutdown();
      return -1;
    }
    if (st.tc != nullptr) {
      st.last_issued = tc_read_id();
      xlog(XF_GENERAL + XL_DEBUG, "%s: restored seqno %ld\n", "qe_seqno_init", (long)st.last_issued);
    }
  }

  const std::string legacy_spool = dir + "/" + kStoreName;
  const std::string legacy_install = setup->quzdir ? std::string(setup->quzdir) + "/" + kStoreName : "";
  if (!restart) {
    if (st.last_issued <= 0 && st.ldb != nullptr)
      st.last_issued = ldb_read_id();
    if (st.fd >= 0)
      ldb_close_store(); // its value has been taken over
    if (st.last_issued <= 0)
      st.last_issued = legacy_read(legacy_spool);
    if (st.last_issued <= 0 && !legacy_install.empty())
      st.last_issued = legacy_read(legacy_install);
  } else {
    st.last_issued = setup->restart - 1;
  }
  unlink(legacy_spool.c_str());
  if (!legacy_install.empty())
    unlink(legacy_install.c_str());

  st.node = setup->node;
  const int loaded_node = seqno_nodeno(st.last_issued);
  if (st.node != loaded_node) {
    if (loaded_node <= 0)
      xlog(XF_GENERAL + XL_INFO, "%s: NODEID set to %d\n", "qe_seqno_init", st.node);
    else
      xlog(XF_GENERAL + XL_INFO, "%s: NODEID changed from %d to %d\n", "qe_seqno_init", loaded_node, st.node);
    st.last_issued = st.last_issued % SEQNO_NODEBASE + nodebase(st.node);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: next sequence no is %ld / 0x%04lx for node %d\n", "qe_seqno_init",
       (long)st.last_issued, (unsigned long)st.last_issued, st.node);
  return 0;
}

int qe_seqno_init(dynconf3_t *conf, int backend)
{
  seqno_setup_t setup{};
  setup.spooldir = spooldir != nullptr ? spooldir : ".";
  setup.quzdir = quzdir;
  setup.window = (int)dynconf3_get_long_value(conf, CONF_IDWINDOW, 1);
  setup.uuid = dynconf3_get_long_value(conf, CONF_UUID, 0) > 0;
  setup.node = qe_seqno_get_nodeid(conf);
  setup.backend = backend;
  setup.restart = seqno_start;
  // Without a global database profile no schema restricts the id form.
  setup.schema = globalprofile != nullptr ? globalprofile_schema : -1;
  return qe_seqno_init2(&setup);
}

int xgetseqno(int64_t *number, char *text)
{
  // This request and the ones announced behind it.
  const int need = 1 + t_expected;
  t_expected = 0;
  cond_guard g(&synced);
  int64_t next;
  for (;;) {
    next = (st.last_issued + 1) % SEQNO_NODEBASE + nodebase(st.node);
    if (next < st.last_reserved)
      break;
    if (st.syncing) {
      // Another caller's write is on its way; the next one includes us.
      st.waiting += need;
      g.wait();
      st.waiting -= need;
      continue;
    }
    // This caller writes the reservation for itself, the ids it announced
    // and everybody waiting, each of whom takes ids past `next`.
    const int64_t reservation = next + st.window + (need - 1) + st.waiting;
    st.syncing = true;
    g.unlock();
    const bool durable = reserve(reservation);
    g.lock();
    st.syncing = false;
    g.broadcast();
    if (!durable) {
      g.unlock();
      xlog(XF_GENERAL + XL_ERROR, "%s: id %ld not issued, the id file could not be updated\n", __func__,
           (long)next);
      return -1;
    }
    st.last_reserved = reservation;
    // With a window of 0 the reservation is the id itself.
    if (next >= st.last_reserved)
      break;
  }
  st.last_issued = next;
  const int uuid = st.uuid;
  g.unlock();

  if (number != nullptr)
    *number = next;
  if (text != nullptr) {
    if (uuid) {
      uuid_t u;
      uuid_generate_random(u);
      uuid_unparse_lower(u, text);
    } else {
      snprintf(text, SEQNO_TEXTLEN, "%" PRId64, next);
    }
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: return id %ld / `%s'\n", __func__, (long)next, text ? text : "");
  return 0;
}

void xgetseqno_expect(int more)
{
  t_expected = more > 0 ? more : 0;
}

void qe_seqno_shutdown(void)
{
  cond_guard g(&synced);
  if (!st.open)
    return;
  // A reservation on its way uses the stores closed here.
  while (st.syncing)
    g.wait();
  if (st.ldb != nullptr) {
    ldb_write_id(st.last_issued);
    ldb_close_store();
  }
  if (st.tc != nullptr) {
    tc_write_id(st.last_issued);
    tc_close_store();
  }
  if (st.fd >= 0) {
    close(st.fd);
    st.fd = -1;
  }
  vbuf_destroy(st.wbuf);
  st.wbuf = nullptr;
  st.open = false;
}
