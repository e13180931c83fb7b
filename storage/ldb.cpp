/*
 * ldb.cpp - LevelDB helpers.
 *
 * The shared option objects are counted by the databases open; the count
 * and the objects are guarded by one lock, taken only by open and close.
 */
#include "ldb.h"

#include "xlog.h"
#include "xtime.h"
#include "scoped.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

mutex_t options_lock = MUTEX_INITIALIZER;
int open_count = 0;
leveldb_readoptions_t *read_options = nullptr;
leveldb_writeoptions_t *write_options = nullptr;

} // namespace

void ldb_build_path(vbuf_t *buf, const char *name)
{
  vbuf_init(buf);
  if (spooldir != nullptr && *spooldir != '\0') {
    vbuf_append(buf, spooldir);
    vbuf_append(buf, "/leveldb");
    struct stat st;
    if (stat(buf->ptr, &st) != 0) {
      // The mode is set again after mkdir so that the umask cannot narrow it.
      if (mkdir(buf->ptr, 0770) == 0)
        chmod(buf->ptr, 0770);
      else if (errno != EEXIST)
        xlog(XF_GENERAL + XL_ERROR, "%s: could not create `%s'\n", __func__, buf->ptr);
    }
    vbuf_appendbyte(buf, '/');
  }
  vbuf_append(buf, name);
}

leveldb_t *ldb_open2(const char *name, leveldb_comparator_t *cmp, int create)
{
  vbuf_t path;
  vbuf_init0(&path);
  ldb_build_path(&path, name);
  struct stat st;
  if (!create && stat(path.ptr, &st) != 0) {
    vbuf_freeptr(&path);
    return nullptr;
  }
  leveldb_options_t *options = leveldb_options_create();
  leveldb_options_set_create_if_missing(options, create ? 1 : 0);
  if (cmp != nullptr)
    leveldb_options_set_comparator(options, cmp);
  char *err = nullptr;
  leveldb_t *db = leveldb_open(options, path.ptr, &err);
  leveldb_options_destroy(options);
  if (err != nullptr || db == nullptr) {
    if (create)
      xlog(XF_GENERAL + XL_ERROR, "%s: leveldb_open returned error `%s' for `%s'\n", __func__,
           err != nullptr ? err : "", path.ptr);
    leveldb_free(err);
    vbuf_freeptr(&path);
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: leveldb_open returned db `%s' at %p in `%s'\n", __func__, name,
       (void *)db, path.ptr);
  vbuf_freeptr(&path);
  mutex_guard guard(&options_lock);
  if (open_count++ == 0) {
    read_options = leveldb_readoptions_create();
    write_options = leveldb_writeoptions_create();
  }
  return db;
}

leveldb_t *ldb_open(const char *name)
{
  return ldb_open2(name, nullptr, 1);
}

void ldb_close(leveldb_t *db)
{
  if (db == nullptr)
    return;
  leveldb_close(db);
  mutex_guard guard(&options_lock);
  if (--open_count == 0) {
    leveldb_readoptions_destroy(read_options);
    leveldb_writeoptions_destroy(write_options);
    read_options = nullptr;
    write_options = nullptr;
  }
}

int ldb_read_vbuf2(leveldb_t *db, const char *key, int keylen, vbuf_t *target)
{
  if (db == nullptr || key == nullptr)
    return 0;
  if (keylen < 0)
    keylen = (int)strlen(key);
  vbuf_init(target);
  char *err = nullptr;
  size_t len = 0;
  char *value = leveldb_get(db, read_options, key, (size_t)keylen, &len, &err);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: leveldb_get for `%.*s' returned error `%s'\n", __func__,
         keylen, key, err);
    leveldb_free(err);
    leveldb_free(value);
    return -1;
  }
  if (value != nullptr)
    vbuf_append2(target, value, (int)len);
  leveldb_free(value);
  return 0;
}

int ldb_read_vbuf(leveldb_t *db, const vbuf_t *key, vbuf_t *target)
{
  if (key == nullptr)
    return 0;
  return ldb_read_vbuf2(db, key->ptr, (int)key->len, target);
}

int ldb_update_record2(leveldb_t *db, const char *key, int keylen, const vbuf_t *value)
{
  if (db == nullptr || key == nullptr)
    return 0;
  if (keylen < 0)
    keylen = (int)strlen(key);
  char *err = nullptr;
  bool remove = value == nullptr || value->len == 0;
  if (remove)
    leveldb_delete(db, write_options, key, (size_t)keylen, &err);
  else
    leveldb_put(db, write_options, key, (size_t)keylen, value->ptr, value->len, &err);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not %s record: %s\n", __func__,
         remove ? "delete" : "save", err);
    leveldb_free(err);
    return -1;
  }
  return 0;
}

int ldb_update_record(leveldb_t *db, const vbuf_t *key, const vbuf_t *value)
{
  if (key == nullptr)
    return 0;
  return ldb_update_record2(db, key->ptr, (int)key->len, value);
}

int ldb_update_records(leveldb_t *db, const ldb_change_t *changes, int count)
{
  if (db == nullptr || changes == nullptr || count <= 0)
    return 0;
  leveldb_writebatch_t *batch = leveldb_writebatch_create();
  for (int i = 0; i < count; i++) {
    const ldb_change_t &ch = changes[i];
    size_t keylen = ch.keylen < 0 ? strlen(ch.key) : (size_t)ch.keylen;
    if (ch.value == nullptr || ch.valuelen == 0)
      leveldb_writebatch_delete(batch, ch.key, keylen);
    else
      leveldb_writebatch_put(batch, ch.key, keylen, ch.value,
                             ch.valuelen < 0 ? strlen(ch.value) : (size_t)ch.valuelen);
  }
  char *err = nullptr;
  leveldb_write(db, write_options, batch, &err);
  leveldb_writebatch_destroy(batch);
  if (err != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not write %d changes: %s\n", __func__, count, err);
    leveldb_free(err);
    return -1;
  }
  return 0;
}

int ldb_foreach(leveldb_t *db, ldb_foreach_func_t func, void *arg)
{
  if (db == nullptr)
    return 0;
  time_t now = xgetsecs2(__func__);
  leveldb_iterator_t *it = leveldb_create_iterator(db, read_options);
  int count = 0;
  for (leveldb_iter_seek_to_first(it); leveldb_iter_valid(it); leveldb_iter_next(it)) {
    size_t klen = 0, vlen = 0;
    const char *key = leveldb_iter_key(it, &klen);
    const char *value = leveldb_iter_value(it, &vlen);
    count++;
    if (func != nullptr)
      func(key, (int)klen, value, (int)vlen, now, arg);
  }
  leveldb_iter_destroy(it);
  return count;
}
