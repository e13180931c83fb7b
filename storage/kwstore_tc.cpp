/*
 * kwstore_tc.cpp - the correlation store in Tokyo Cabinet hash files: the
 * current extent "kwstore-1.hdb" and older extents "kwstore-2.hdb",
 * "kwstore-3.hdb", ... that rotate by size and age.
 *
 * New entries go to the current extent only; updates and look-ups search
 * it first and then the older extents in order, stopping at the first
 * number whose file is missing. The table lock guards the current extent,
 * the extent lock the older ones; only a rotation holds both, and it takes
 * the table lock first. Entries never leave an extent: they go with it
 * when it is deleted by rotation.
 */
#include "backends.h"

#include "dynconf3.h"
#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "valueunit.h"
#include "xlog.h"
#include "xtime.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char *kBase = "kwstore";
constexpr int64_t kDefaultRotateSize = 536870912;
constexpr int kDefaultRotateCount = 5;
constexpr long kDefaultExpires = 259200;
constexpr int64_t kXmsizFirst = 1048576000;
constexpr int64_t kXmsizStep = 104857600;
constexpr const char *kIndexSuffix = ".idx.sourcedest.lex";

TCHDB *kwstore_tcdb = nullptr;
mutex_t *kwstore_tablelock = nullptr;
mutex_t *kwstore_extentlock = nullptr;
int64_t kwstore_rotate_size = kDefaultRotateSize;
int kwstore_rotate_count = kDefaultRotateCount;
time_t kwstore_lastcheck = 0;

std::string extent_name(int n)
{
  char name[64];
  snprintf(name, sizeof name, "%s-%d", kBase, n);
  return name;
}

std::string extent_path(int n)
{
  vbuf_t buf;
  vbuf_init0(&buf);
  tc_getdbpath(extent_name(n).c_str(), &buf);
  std::string path(vbuf_notnull(&buf));
  vbuf_freeptr(&buf);
  return path;
}

bool file_exists(const std::string &path, struct stat *st = nullptr)
{
  struct stat local;
  return stat(path.c_str(), st != nullptr ? st : &local) == 0;
}

// Opens the current extent, with as much mapped memory as the system
// grants; ends the process when it cannot be opened at all, since the
// store would silently lose every correlation.
void open_current(void)
{
  std::string name = extent_name(1);
  for (int64_t xmsiz = kXmsizFirst; xmsiz >= kXmsizStep; xmsiz -= kXmsizStep) {
    if (tc_init(name.c_str(), &kwstore_tcdb, xmsiz) == 0) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: opened kwstore with xmsiz %d\n", "kwstore_tc_init",
           (int)xmsiz);
      return;
    }
    xlog(XF_GENERAL + XL_DEBUG2, "%s: could not init kwstore with xmsiz %d\n", "kwstore_tc_init",
         (int)xmsiz);
  }
  if (tc_init(name.c_str(), &kwstore_tcdb, 0) != 0) {
    xlog(XF_GENERAL + XL_CRITICAL, "%s: could not reopen kwstore, will now exit!\n",
         "kwstore_tc_init");
    exit(1);
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: opened %s as db %p\n", "kwstore_tc_init", name.c_str(),
       (void *)kwstore_tcdb);
}

void remove_extent(int n)
{
  std::string path = extent_path(n);
  unlink(path.c_str());
  unlink((path + kIndexSuffix).c_str());
}

void move_extent(int from, int to)
{
  std::string a = extent_path(from), b = extent_path(to);
  if (rename(a.c_str(), b.c_str()) != 0)
    xlog(XF_GENERAL + XL_ERROR, "%s: could not move `%s' to `%s'\n", "kwstore_tc_rotate",
         a.c_str(), b.c_str());
  std::string ai = a + kIndexSuffix, bi = b + kIndexSuffix;
  if (file_exists(ai))
    rename(ai.c_str(), bi.c_str());
}

// Extents from the highest of the unbroken run down to 1: expired ones and
// those at or beyond the kept count are deleted, the others move up one.
void rotate_extents(time_t now)
{
  long expires = dynconf3_get_long_value(nullptr, CONF_KWSTORE_EXPIRES, kDefaultExpires);
  int n = 0;
  while (file_exists(extent_path(n + 1)))
    n++;
  for (int i = n; i >= 1; i--) {
    struct stat st;
    if (!file_exists(extent_path(i), &st))
      continue;
    if (st.st_mtime + expires < now || i >= kwstore_rotate_count)
      remove_extent(i);
    else
      move_extent(i, i + 1);
  }
}

// Records of one key in a hash file: how many complete entries it holds.
int count_entries(TCHDB *db, const vbuf_t *key)
{
  int len = 0;
  void *p = tchdbget(db, key->ptr, (int)key->len, &len);
  if (p == nullptr)
    return 0;
  pbuf_t *entries = storage_unpack_kwstore_entries(static_cast<const char *>(p), len, key);
  int n = pbuf_size(entries);
  pbuf_free(entries);
  tcfree(p);
  return n;
}

// Runs the record handler on the current extent, then on the older ones.
int process_all(int op, const vbuf_t *key, const char *kw_in, kwentry_t *entry, pbuf_t **found)
{
  {
    mutex_guard guard(kwstore_tablelock);
    if (kwstore_tcdb != nullptr &&
        storage_hooks->kwstore_process_record(kwstore_tcdb, op, key, kw_in, entry, found) > 0)
      return 1;
  }
  if (op == PROCESS_UPDATE)
    xlog(XF_GENERAL + XL_INFO, "%s: no update in first, continuing\n", "kwstore_process_all");
  mutex_guard guard(kwstore_extentlock);
  for (int n = 2;; n++) {
    std::string name = extent_name(n);
    if (!file_exists(extent_path(n)))
      break;
    TCHDB *db = nullptr;
    if (tc_open(name.c_str(), &db) != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: open %s, failed\n", "kwstore_process_all", name.c_str());
      continue;
    }
    int rc = storage_hooks->kwstore_process_record(db, op, key, kw_in, entry, found);
    tc_close(db);
    if (rc > 0) {
      if (op == PROCESS_UPDATE)
        xlog(XF_GENERAL + XL_INFO, "%s: update in %d ok\n", "kwstore_process_all", n);
      return 1;
    }
  }
  return 0;
}

} // namespace

// Exposed for the tests, which drive the clock themselves.
void kwstore_tc_rotate_check(time_t now)
{
  if (now - kwstore_lastcheck <= 4)
    return;
  kwstore_lastcheck = now;
  struct stat st;
  if (!file_exists(extent_path(1), &st) || (int64_t)st.st_size <= kwstore_rotate_size)
    return;
  xlog(XF_GENERAL + XL_DEBUG, "%s: rotate_size exceeded\n", __func__);
  mutex_guard table(kwstore_tablelock);
  mutex_guard extents(kwstore_extentlock);
  if (!file_exists(extent_path(1), &st) || (int64_t)st.st_size <= kwstore_rotate_size)
    return;
  xlog(XF_GENERAL + XL_INFO, "%s: will rotate\n", __func__);
  tc_close(kwstore_tcdb);
  kwstore_tcdb = nullptr;
  rotate_extents(now);
  open_current();
}

void kwstore_tc_rotate_settings(int64_t *size, int *count)
{
  *size = kwstore_rotate_size;
  *count = kwstore_rotate_count;
}

int kwstore_tc_init(void)
{
  if (kwstore_tablelock == nullptr)
    kwstore_tablelock = mutex_create2(__func__);
  if (kwstore_extentlock == nullptr)
    kwstore_extentlock = mutex_create2(__func__);
  open_current();
  return 0;
}

void kwstore_tc_shutdown(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: closing db %p\n", __func__, (void *)kwstore_tcdb);
  tc_close(kwstore_tcdb);
  kwstore_tcdb = nullptr;
  mutex_destroy(kwstore_tablelock);
  kwstore_tablelock = nullptr;
  mutex_destroy(kwstore_extentlock);
  kwstore_extentlock = nullptr;
  kwstore_lastcheck = 0;
}

int kwstore_tc_refresh(dynconf3_t *conf)
{
  int64_t size = kDefaultRotateSize;
  int count = kDefaultRotateCount;
  vbuf_t *text = nullptr;
  dynconf3_get_string_value(conf, CONF_KWSTORE_ROTATE_SIZE, &text);
  const char *value = text != nullptr && text->len > 0 ? text->ptr : "500M:5";
  long vals[2] = {0, 0};
  int nvals = 0;
  char unit = 0;
  if (dynconf_parse_rotate_values("KWSTORE_ROTATE_SIZE", value, vals, &nvals, &unit) == 0) {
    if (nvals >= 1)
      size = (int64_t)vals[0] * dynconf_size_unit(unit);
    if (nvals >= 2)
      count = vals[1] > 0 ? (int)vals[1] : 1;
  }
  vbuf_destroy(text);
  kwstore_rotate_size = size;
  kwstore_rotate_count = count;
  xlog(XF_GENERAL + XL_DEBUG, "%s: rotatesize %lld, count %d\n", __func__, (long long)size, count);
  return 0;
}

int kwstore_tc_add(kwentry_t *entry, const char *sourceaddr, const char *destaddr,
                   const char *kw_in, int usesource)
{
  if (entry == nullptr)
    return -1;
  vbuf_t key;
  vbuf_init0(&key);
  storage_hooks->kwstore_build_key(&key, sourceaddr, destaddr, usesource);
  int rc = 0;
  if (entry->kw_out == nullptr) {
    char stack[4096];
    vbuf_t packed;
    vbuf_initbuf(&packed, stack, sizeof stack);
    storage_pack_kwentry(&packed, entry);
    long maxentries = dynconf3_get_long_value(nullptr, CONF_KWSTORE_MAXENTRIES, -1);
    {
      mutex_guard guard(kwstore_tablelock);
      int have = 0;
      if (kwstore_tcdb == nullptr) {
        rc = -1;
      } else if (maxentries > 0 && (have = count_entries(kwstore_tcdb, &key)) >= maxentries) {
        xlog(XF_GENERAL + XL_DEBUG, "%s: already %d records for key %s, new entry ignored\n",
             __func__, have, vbuf_notnull(&key));
        rc = -1;
      } else if (!tc_putcat(kwstore_tcdb, key.ptr, (int)key.len, packed.ptr, (int)packed.len)) {
        if (!tc_refused_for_room())
          xlog(XF_GENERAL + XL_WARNING, "%s: putcat failed for key=%s with error %d\n", __func__,
               vbuf_notnull(&key), tc_ecode(kwstore_tcdb));
        rc = -1;
      }
    }
    vbuf_freeptr(&packed);
  } else {
    process_all(PROCESS_UPDATE, &key, kw_in, entry, nullptr);
    kwstore_tc_rotate_check(xgetsecs2(__func__));
  }
  vbuf_freeptr(&key);
  return rc;
}

pbuf_t *kwstore_tc_get(const char *sourceaddr, const char *destaddr, const char *kw_in,
                       int usesource)
{
  vbuf_t key;
  vbuf_init0(&key);
  storage_hooks->kwstore_build_key(&key, sourceaddr, destaddr, usesource);
  pbuf_t *found = nullptr;
  process_all(PROCESS_GET, &key, kw_in, nullptr, &found);
  vbuf_freeptr(&key);
  return found;
}

int kwstore_tc_remove(const char *sourceaddr, const char *destaddr, const char *kw_in,
                      int usesource)
{
  (void)sourceaddr;
  (void)destaddr;
  (void)kw_in;
  (void)usesource;
  return 0;
}

pbuf_t *kwstore_tc_get_entries(void *db, const vbuf_t *key)
{
  if (db == nullptr || key == nullptr)
    return nullptr;
  int len = 0;
  void *p = tchdbget(static_cast<TCHDB *>(db), key->ptr, (int)key->len, &len);
  if (p == nullptr)
    return nullptr;
  pbuf_t *entries = storage_unpack_kwstore_entries(static_cast<const char *>(p), len, key);
  tcfree(p);
  return entries;
}

int kwstore_tc_update_record(void *db, const vbuf_t *key, const vbuf_t *value)
{
  if (db == nullptr || key == nullptr)
    return -1;
  auto *hdb = static_cast<TCHDB *>(db);
  if (value == nullptr || value->len == 0) {
    if (!tchdbout(hdb, key->ptr, (int)key->len) && tchdbecode(hdb) != TCENOREC)
      return -1;
    return 0;
  }
  return tc_put(hdb, key->ptr, (int)key->len, value->ptr, (int)value->len) ? 0 : -1;
}
