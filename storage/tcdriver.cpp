/*
 * tcdriver.cpp - Tokyo Cabinet helpers shared by the stores, and the
 * integer-keyed maps read from text files.
 *
 * A hash file that exists but does not open is moved aside to ".broken"
 * (keeping its data for inspection) so that the next start creates a
 * fresh file instead of failing forever.
 */
#include "tcdriver.h"

#include "dynconf3.h"
#include "scoped.h"
#include "xlog.h"
#include "xtime.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Number of hash buckets asked for when a file is tuned, 2^20. Tokyo Cabinet uses it when it
// creates a file; an existing file keeps the count it was made with.
constexpr int64_t kBuckets = 1048576;

// Room a file may need to grow by in one write (its bucket pages, the
// 32 KB steps of its size, a record), with a margin for the other
// threads writing at the same time.
constexpr unsigned long long kRoomNeeded = 8ULL << 20;
constexpr long long kRoomRecheckMs = 100;

// Starts far in the past so that the first check finds the last look old even if the steady clock
// is still near zero: 0 - (-1000000) is well over 100.
std::atomic<long long> room_checked_ms{-1000000};
// Starts true, so a file system that is already full at the first look counts as a change and gets
// logged.
std::atomic<bool> room_ok{true};
// Refusals since the last log line that reported them.
std::atomic<long> refused_writes{0};
mutex_t room_lock = MUTEX_INITIALIZER; // one look at the file system at a time, and its log lines
// Read and written under room_lock, hence not atomic.
long long room_logged_ms = 0;
// Outcome of this thread's latest room_to_grow(). It lets tc_ecode() and tc_becode() tell a
// refusal from an error of Tokyo Cabinet itself, without mixing up threads.
thread_local bool refused_for_room = false;

long long now_ms()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Looks at the file system again when the last look is old. A run of
// refusals is logged when it starts, summed up once a minute while it
// lasts, and when writes go through again: a full disk would otherwise
// log every write.
void look_at_room(long long now)
{
  mutex_guard g(&room_lock);
  // Checked again under the lock: threads that waited while another one looked leave here. Their
  // now may even be older than the stored time, which gives a negative age and also returns.
  if (now - room_checked_ms.load(std::memory_order_relaxed) < kRoomRecheckMs)
    return;
  struct statvfs st;
  const char *dir = spooldir != nullptr && *spooldir != '\0' ? spooldir : ".";
  // A failing statvfs counts as room, so that a failed look does not stop the writes. The cast
  // widens before the multiplication. With 4096-byte fragments, 2048 available ones are exactly 8
  // MB and pass, 2047 do not.
  bool ok = statvfs(dir, &st) != 0 || (unsigned long long)st.f_bavail * st.f_frsize >= kRoomNeeded;
  bool was = room_ok.load(std::memory_order_relaxed);
  if (was && !ok) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s has less than %llu MB free: writes to the Tokyo Cabinet files are refused\n",
         "tc_put", dir, kRoomNeeded >> 20);
    // The write that led to this look is counted afterwards, in room_to_grow(), so it belongs to
    // the new run.
    refused_writes.store(0);
    room_logged_ms = now;
  } else if (!was && ok) {
    xlog(XF_GENERAL + XL_WARNING, "%s: %s has room again: writes to the Tokyo Cabinet files resume (%ld refused)\n",
         "tc_put", dir, refused_writes.exchange(0));
  } else if (!ok && now - room_logged_ms >= 60000) {
    // exchange reads and clears the counter in one step, so a refusal counted by another thread
    // meanwhile goes into the next summary instead of being lost.
    xlog(XF_GENERAL + XL_ERROR, "%s: %s is still full: %ld more writes to the Tokyo Cabinet files refused\n",
         "tc_put", dir, refused_writes.exchange(0));
    room_logged_ms = now;
  }
  room_ok.store(ok, std::memory_order_relaxed);
  room_checked_ms.store(now, std::memory_order_relaxed);
}

// Gate in front of the writes. Between two looks it costs a clock reading and atomic loads, and
// the answer may be about 100 ms old, which the margin in kRoomNeeded has to cover.
bool room_to_grow()
{
  long long now = now_ms();
  if (now - room_checked_ms.load(std::memory_order_relaxed) >= kRoomRecheckMs)
    look_at_room(now);
  // Set on both outcomes, so a write that is let through clears an earlier refusal.
  refused_for_room = !room_ok.load(std::memory_order_relaxed);
  if (refused_for_room)
    refused_writes.fetch_add(1);
  return !refused_for_room;
}

// With spooldir "/spool", name "x" and suffix ".hdb" this gives "/spool/x.hdb"; without a spooldir
// it gives "x.hdb", relative to the working directory.
void build_path(const char *name, const char *suffix, vbuf_t *buf)
{
  vbuf_init(buf);
  if (spooldir != nullptr && *spooldir != '\0') {
    vbuf_append(buf, spooldir);
    vbuf_appendbyte(buf, '/');
  }
  vbuf_append(buf, name);
  vbuf_append(buf, suffix);
}

std::string path_of(const char *name, const char *suffix)
{
  vbuf_t buf;
  vbuf_init0(&buf);
  build_path(name, suffix, &buf);
  std::string path(buf.ptr, buf.len);
  vbuf_freeptr(&buf);
  return path;
}

} // namespace

void tc_getdbpath(const char *name, vbuf_t *buf)
{
  build_path(name, ".hdb", buf);
}

void tc_getdbpath_b(const char *name, vbuf_t *buf)
{
  build_path(name, ".bdb", buf);
}

// rename replaces an existing target, so one ".broken" file is kept per path, the latest. The
// database handle must be closed before this is called.
int tc_move(const char *path)
{
  std::string target = std::string(path) + ".broken";
  xlog(XF_GENERAL + XL_WARNING, "%s: moving `%s' to `%s'\n", __func__, path, target.c_str());
  if (rename(path, target.c_str()) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not move `%s': %s\n", __func__, path, strerror(errno));
    return -1;
  }
  return 0;
}

// False means either no room, in which case Tokyo Cabinet was not called, or a failed put.
// tc_ecode() on the same thread tells which.
bool tc_put(TCHDB *hdb, const void *key, int keylen, const void *value, int valuelen)
{
  return room_to_grow() && tchdbput(hdb, key, keylen, value, valuelen);
}

// Appends to the value already stored under key, or creates the record. The room check is the same
// as in tc_put().
bool tc_putcat(TCHDB *hdb, const void *key, int keylen, const void *value, int valuelen)
{
  return room_to_grow() && tchdbputcat(hdb, key, keylen, value, valuelen);
}

bool tc_bput(TCBDB *bdb, const void *key, int keylen, const void *value, int valuelen)
{
  return room_to_grow() && tcbdbput(bdb, key, keylen, value, valuelen);
}

bool tc_refused_for_room(void)
{
  return refused_for_room;
}

// Unlike room_to_grow(), this leaves the thread's refusal flag and the counter alone. Writes a
// caller holds back because of it show up in the log totals if passed to tc_count_refused().
bool tc_has_room(void)
{
  long long now = now_ms();
  if (now - room_checked_ms.load(std::memory_order_relaxed) >= kRoomRecheckMs)
    look_at_room(now);
  return room_ok.load(std::memory_order_relaxed);
}

void tc_count_refused(long writes)
{
  if (writes > 0)
    refused_writes.fetch_add(writes);
}

// Ask right after the failed write and on the same thread. After a refusal the handle's own code
// would be left from some earlier call, so TCEWRITE is reported instead.
int tc_ecode(TCHDB *hdb)
{
  return refused_for_room ? TCEWRITE : tchdbecode(hdb);
}

int tc_becode(TCBDB *bdb)
{
  return refused_for_room ? TCEWRITE : tcbdbecode(bdb);
}

// Returns 0 with *hdb set when the file is open, and -1 with *hdb null on failure. With
// TC_EXISTING_ONLY a missing file also gives 0 but leaves *hdb null, so such callers must test the
// pointer as well.
int tc_init2(const char *name, TCHDB **hdb, int64_t xmsiz, int flags)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: open %s\n", __func__, name);
  *hdb = nullptr;
  TCHDB *h = tchdbnew();
  // The mutex, the tuning and the mapping size must be set before the open; Tokyo Cabinet rejects
  // them on an open database.
  if (!tchdbsetmutex(h)) {
    tchdbdel(h);
    xlog(XF_GENERAL + XL_ERROR, "%s: could not set %s database for multi threading\n", __func__,
         name);
    return -1;
  }
  // No automatic defragmentation (tchdbsetdfunit): Tokyo Cabinet moves
  // records for it with plain writes, outside any transaction, and a
  // process killed in the middle of a move leaves the file with records
  // that its walk at start-up no longer reaches (or with broken record
  // headers). Entries acknowledged long before the kill were then not
  // loaded again. Freed space is still reused while the file is open.
  bool tuned = tchdbtune(h, kBuckets, -1, -1, HDBTLARGE);
  if (tuned && xmsiz > 0)
    tuned = tchdbsetxmsiz(h, xmsiz);
  // Not fatal: the open below still goes ahead with the settings that did take effect.
  if (!tuned)
    xlog(XF_GENERAL + XL_ERROR, "%s: could not tune %s database\n", __func__, name);

  std::string path = path_of(name, ".hdb");
  int mode = HDBOWRITER | ((flags & TC_EXISTING_ONLY) ? 0 : HDBOCREAT);
  if (tchdbopen(h, path.c_str(), mode)) {
    *hdb = h;
    return 0;
  }
  // Read before tchdbdel, which frees the handle that holds the code.
  int ecode = tchdbecode(h);
  tchdbdel(h);
  if ((flags & TC_EXISTING_ONLY) && ecode == TCENOFILE)
    return 0;
  xlog(XF_GENERAL + XL_ERROR, "%s: could not open %s database, path=%s, error code %d\n",
       __func__, name, path.c_str(), ecode);
  // The handle is already gone here, so nothing holds the file while it is renamed. The call still
  // fails; a later one can create a new file at the free path.
  if (!(flags & TC_KEEP_IN_PLACE))
    tc_move(path.c_str());
  return -1;
}

int tc_init(const char *name, TCHDB **hdb, int64_t xmsiz)
{
  return tc_init2(name, hdb, xmsiz, 0);
}

// B+ tree counterpart of tc_init2(), with the same meaning of a 0 result and a null *bdb. A null
// cmp keeps Tokyo Cabinet's default key order.
int tc_init_b(const char *name, TCBDB **bdb, int64_t xmsiz, TCCMP cmp, int flags)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: open %s\n", __func__, name);
  *bdb = nullptr;
  TCBDB *b = tcbdbnew();
  if (!tcbdbsetmutex(b)) {
    tcbdbdel(b);
    xlog(XF_GENERAL + XL_ERROR, "%s: could not set %s database for multi threading\n", __func__,
         name);
    return -1;
  }
  // No automatic defragmentation, for the reason given at tc_init2.
  bool tuned = tcbdbtune(b, -1, -1, kBuckets, -1, -1, BDBTLARGE);
  if (tuned && xmsiz > 0)
    tuned = tcbdbsetxmsiz(b, xmsiz);
  if (!tuned)
    xlog(XF_GENERAL + XL_ERROR, "%s: could not tune %s database\n", __func__, name);
  // Fatal, unlike failed tuning: the order of keys in the file depends on this function, so
  // opening with another one would make lookups miss records. It must be set before the open and
  // stay the same for the life of the file.
  if (cmp != nullptr && !tcbdbsetcmpfunc(b, cmp, nullptr)) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not set compare function for database %s\n", __func__,
         name);
    tcbdbdel(b);
    return -1;
  }

  std::string path = path_of(name, ".bdb");
  int mode = BDBOWRITER | ((flags & TC_EXISTING_ONLY) ? 0 : BDBOCREAT);
  if (tcbdbopen(b, path.c_str(), mode)) {
    *bdb = b;
    return 0;
  }
  int ecode = tcbdbecode(b);
  tcbdbdel(b);
  if ((flags & TC_EXISTING_ONLY) && ecode == TCENOFILE)
    return 0;
  xlog(XF_GENERAL + XL_ERROR, "%s: could not open %s database, path=%s, error code %d\n",
       __func__, name, path.c_str(), ecode);
  tc_move(path.c_str());
  return -1;
}

// Plain open of an existing file: nothing is created, tuned, logged or moved aside. No mutex is
// set on the handle, so it must not be shared between threads.
int tc_open(const char *name, TCHDB **hdb)
{
  *hdb = nullptr;
  TCHDB *h = tchdbnew();
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.hdb", spooldir != nullptr ? spooldir : ".", name);
  if (!tchdbopen(h, path, HDBOWRITER)) {
    tchdbdel(h);
    return -1;
  }
  *hdb = h;
  return 0;
}

// Frees the handle too, so the caller's pointer is dead afterwards. Null is accepted, as left by
// an open that found no file.
void tc_close(TCHDB *hdb)
{
  if (hdb == nullptr)
    return;
  tchdbclose(hdb);
  tchdbdel(hdb);
}

void tc_close_b(TCBDB *bdb)
{
  if (bdb == nullptr)
    return;
  tcbdbclose(bdb);
  tcbdbdel(bdb);
}

namespace {

// Shared by both kinds of file, which differ in the count and close functions passed in. The lock
// covers just the count; after that the database and the mutex are torn down, so no other thread
// may still be using either.
template <typename DB, typename Count, typename Close>
void close_if_empty(DB **db, mutex_t **lock, const char *name, const char *suffix, Count count,
                    Close close)
{
  if (db == nullptr || *db == nullptr)
    return;
  mutex_t *m = lock != nullptr ? *lock : nullptr;
  if (m != nullptr)
    mutex_lock(m);
  uint64_t n = count(*db);
  if (m != nullptr)
    mutex_unlock(m);
  // A database with records stays open, and its lock stays valid.
  if (n != 0)
    return;
  close(*db);
  *db = nullptr;
  if (m != nullptr) {
    mutex_destroy(m);
    *lock = nullptr;
  }
  // The path is built again from name, which must therefore be the one the database was opened
  // with.
  std::string path = path_of(name, suffix);
  xlog(XF_GENERAL + XL_DEBUG, "%s: removing `%s'\n", "tc_close_and_remove_empty", path.c_str());
  unlink(path.c_str());
}

} // namespace

void tc_close_and_remove_empty(TCHDB **hdb, mutex_t **lock, const char *name)
{
  close_if_empty(hdb, lock, name, ".hdb", tchdbrnum, tc_close);
}

void tc_close_and_remove_empty_b(TCBDB **bdb, mutex_t **lock, const char *name)
{
  close_if_empty(bdb, lock, name, ".bdb", tcbdbrnum, tc_close_b);
}

int tc_remove(const char *name)
{
  std::string path = path_of(name, ".hdb");
  xlog(XF_GENERAL + XL_DEBUG, "%s: removing `%s'\n", __func__, path.c_str());
  // A file that is already missing counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT)
    return -1;
  return 0;
}

// Drops the whole content, so a caller must hold the records it wants to write back. The new file
// gets the default mapping size, and *hdb is null if opening it fails.
int tc_recreate(const char *name, TCHDB **hdb)
{
  xlog(XF_GENERAL + XL_INFO, "%s: one or more records were corrupt or had expired, recreating `%s'\n",
       __func__, name);
  tc_close(*hdb);
  *hdb = nullptr;
  tc_remove(name);
  return tc_init(name, hdb, 0);
}

// For maps whose values are stored pointers; values of another size are skipped. The iterator
// lives inside the map, so func must not start another walk over the same map.
void tcmap_foreach(TCMAP *map, void (*func)(void *value, void *arg), void *arg)
{
  if (map == nullptr || func == nullptr)
    return;
  tcmapiterinit(map);
  int ksiz = 0;
  const char *key;
  while ((key = static_cast<const char *>(tcmapiternext(map, &ksiz))) != nullptr) {
    int vsiz = 0;
    const void *value = tcmapget(map, key, ksiz, &vsiz);
    if (value != nullptr && vsiz == (int)sizeof(void *)) {
      void *ptr;
      // The map holds a byte copy of the pointer, so it is copied out rather than read through a
      // cast. A stored null pointer is passed on to func.
      memcpy(&ptr, value, sizeof ptr);
      func(ptr, arg);
    }
  }
}

// Same walk as tcmap_foreach(), for a const arg; the values themselves are still handed over as
// writable.
void tcmap_foreach_ro(TCMAP *map, void (*func)(void *value, const void *arg), const void *arg)
{
  if (map == nullptr || func == nullptr)
    return;
  tcmapiterinit(map);
  int ksiz = 0;
  const char *key;
  while ((key = static_cast<const char *>(tcmapiternext(map, &ksiz))) != nullptr) {
    int vsiz = 0;
    const void *value = tcmapget(map, key, ksiz, &vsiz);
    if (value != nullptr && vsiz == (int)sizeof(void *)) {
      void *ptr;
      memcpy(&ptr, value, sizeof ptr);
      func(ptr, arg);
    }
  }
}

/* ---- integer-keyed maps ---- */

map_t *map_create(maptype_t type)
{
  // maptype steers how map_reader() parses lines. The add and get functions do not check it, so
  // callers must pair them themselves.
  auto *m = static_cast<map_t *>(kjo_calloc(1, sizeof(map_t)));
  m->maptype = type;
  m->map = tcmapnew();
  return m;
}

void map_free(map_t *map)
{
  if (map == nullptr)
    return;
  if (map->map != nullptr) {
    tcmapclear(map->map);
    tcmapdel(map->map);
  }
  kjo_free(map);
}

// The key is stored as its raw int bytes and the value as 4 bytes. Adding a key again replaces its
// value, so the last line in a file wins.
void map_add(map_t *map, int key, int value)
{
  if (map == nullptr || map->map == nullptr)
    return;
  int32_t v = value;
  tcmapput(map->map, &key, (int)sizeof key, &v, (int)sizeof v);
}

// An 8-byte value. After adding 7 and 9, map_get_values() yields both and map_get() yields 7, the
// first 4 bytes.
void map_add2(map_t *map, int key, int value1, int value2)
{
  if (map == nullptr || map->map == nullptr)
    return;
  int32_t v[2] = {value1, value2};
  tcmapput(map->map, &key, (int)sizeof key, v, (int)sizeof v);
}

// Stored without the terminator; the length comes back from the map.
void map_add_string(map_t *map, int key, const char *text)
{
  if (map == nullptr || map->map == nullptr || text == nullptr)
    return;
  tcmapput(map->map, &key, (int)sizeof key, text, (int)strlen(text));
}

void map_add_int_string(map_t *map, int key, int value, const char *text)
{
  if (map == nullptr || map->map == nullptr)
    return;
  if (text == nullptr || *text == '\0') {
    map_add(map, key, value);
    return;
  }
  // Built with an explicit length because the number may contain zero bytes. Value 3 with text
  // "ok" becomes 6 bytes: 4 for the number, 2 for the text.
  std::string v(reinterpret_cast<const char *>(&value), sizeof(int32_t));
  v.append(text);
  tcmapput(map->map, &key, (int)sizeof key, v.data(), (int)v.size());
}

// Line callback for config_read(). Returns -1 for a line with too few fields, which includes an
// empty one, and adds nothing then.
int map_reader(void *arg, vbuf_t *line)
{
  auto *map = static_cast<map_t *>(arg);
  if (map == nullptr || line == nullptr)
    return -1;
  const char *text = vbuf_tostring(line);
  int key = 0, v1 = 0, v2 = 0, n = 0;
  // As long as the line plus a terminator, so the unbounded %[ conversions below cannot write past
  // it.
  std::string s(line->len + 1, '\0');
  switch (map->maptype) {
  case MAP_INT:
    n = sscanf(text, "%d %d", &key, &v1);
    if (n < 2)
      return -1;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: n=%d key=%d value=%d\n", __func__, n, key, v1);
    map_add(map, key, v1);
    return 0;
  case MAP_INT_INT:
    n = sscanf(text, "%d %d %d", &key, &v1, &v2);
    if (n < 2)
      return -1;
    if (n < 3)
      v2 = 0;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: n=%d key=%d value=%d value2=%d\n", __func__, n, key, v1, v2);
    map_add2(map, key, v1, v2);
    return 0;
  case MAP_STRING:
    // Takes the rest of the line, inner blanks included: "10 hello world" gives key 10 and "hello
    // world".
    n = sscanf(text, "%d %[^\n]", &key, s.data());
    if (n < 2)
      return -1;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: n=%d key=%d value=`%s'\n", __func__, n, key, s.c_str());
    map_add_string(map, key, s.c_str());
    return 0;
  case MAP_INT_STRING:
    n = sscanf(text, "%d %d %[^\n]", &key, &v1, s.data());
    if (n < 2)
      return -1;
    // The text is optional: "5 7" stores just the number 7 under key 5.
    if (n < 3)
      s[0] = '\0';
    xlog(XF_GENERAL + XL_DEBUG2, "%s: n=%d key=%d value=%d string=`%s'\n", __func__, n, key, v1,
         s.c_str());
    map_add_int_string(map, key, v1, s.c_str());
    return 0;
  }
  return -1;
}

int map_read(map_t *map, const char *filename)
{
  return config_read(filename, map, map_reader);
}

namespace {

// The result points into the map's own memory and holds until that record is replaced or the map
// is freed.
const char *map_value(const map_t *map, int key, int *len)
{
  *len = 0;
  if (map == nullptr || map->map == nullptr)
    return nullptr;
  return static_cast<const char *>(tcmapget(map->map, &key, (int)sizeof key, len));
}

} // namespace

int map_get(const map_t *map, int key, int defval)
{
  int len = 0;
  const char *v = map_value(map, key, &len);
  // Too short for a number is treated like a missing key. A stored value equal to defval cannot be
  // told from either.
  if (v == nullptr || len < 4)
    return defval;
  int32_t value;
  memcpy(&value, v, sizeof value);
  return value;
}

// Returns 1 when both numbers are there; otherwise 0, with the outputs untouched. Either output
// may be null.
int map_get_values(const map_t *map, int key, int *first, int *second)
{
  int len = 0;
  const char *v = map_value(map, key, &len);
  if (v == nullptr || len < 8)
    return 0;
  int32_t values[2];
  memcpy(values, v, sizeof values);
  if (first != nullptr)
    *first = values[0];
  if (second != nullptr)
    *second = values[1];
  return 1;
}

// Appends to buf without clearing it; a null buf just tests whether the key exists.
int map_get_string(const map_t *map, int key, vbuf_t *buf)
{
  int len = 0;
  const char *v = map_value(map, key, &len);
  if (v == nullptr)
    return 0;
  if (buf != nullptr)
    vbuf_append2(buf, v, len);
  return 1;
}

// When defval is returned because of a missing key, buf is not touched, so the caller must have
// initialised it. When the key exists without a text, buf ends up empty.
int map_get_int_string(const map_t *map, int key, int defval, vbuf_t *buf)
{
  int len = 0;
  const char *v = map_value(map, key, &len);
  if (v == nullptr || len < 4)
    return defval;
  int32_t value;
  memcpy(&value, v, sizeof value);
  if (buf != nullptr) {
    vbuf_init(buf);
    if (len > 4)
      vbuf_append2(buf, v + 4, len - 4);
  }
  return value;
}
