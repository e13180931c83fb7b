/*
 * dlr_db.cpp - the store front of delivery-report records.
 *
 * Records live in memory with every back end (queue_internally is always
 * 1); the lookup by next-hop id is the report index's own and sits in the
 * extract slot of both tables.
 *
 * The LevelDB back end writes behind (its save and remove queue the
 * change; sync and flush write the queue); the Tokyo Cabinet one writes
 * at once and has no queue.
 */
#include "backends.h"
#include "storage.h"

namespace {

// The slots of one back end under the front's operation names; an empty
// slot: the back end lacks the operation.
struct dlr_db_backend_t {
  int (*init)(void);
  void (*shutdown)(void);
  int (*save)(dlr_t *dlr);
  int (*save_packed)(dlr_t *dlr, const vbuf_t *packed);
  dlr_t *(*extractbyid)(const char *id);
  dlr_t *(*extract)(void *arg, const char *keyword, int keywordlen);
  int (*remove)(dlr_t *dlr);
  int (*loadall)(int readonly);
  int (*cleanup)(void);
  int (*expire)(void);
  int (*delete_)(void *query); // "delete" is a keyword
  int (*delete_for_user)(connectorchild_t *cc, pbuf_t *list);
  int (*sync)(void);
  int (*flush)(void);
};

constexpr dlr_db_backend_t tc_backend = {
    .init = dlr_tc_init,
    .shutdown = dlr_tc_shutdown,
    .save = dlr_tc_save,
    .save_packed = nullptr,
    .extractbyid = nullptr,
    .extract = dlr_extract_in_kwmap,
    .remove = dlr_tc_remove,
    .loadall = dlr_tc_loadall,
    .cleanup = nullptr,
    .expire = nullptr,
    .delete_ = nullptr,
    .delete_for_user = nullptr,
    .sync = nullptr,
    .flush = nullptr,
};

constexpr dlr_db_backend_t leveldb_backend = {
    .init = dlr_leveldb_init,
    .shutdown = dlr_leveldb_shutdown,
    .save = dlr_leveldb_save,
    .save_packed = dlr_leveldb_save_packed,
    .extractbyid = nullptr,
    .extract = dlr_extract_in_kwmap,
    .remove = dlr_leveldb_remove,
    .loadall = dlr_leveldb_loadall,
    .cleanup = nullptr,
    .expire = nullptr,
    .delete_ = nullptr,
    .delete_for_user = nullptr,
    .sync = dlr_leveldb_sync,
    .flush = dlr_leveldb_flush,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const dlr_db_backend_t *dlr_db_backend = &tc_backend;
const int queue_internally = 1;

// A record the back end took: stored, no longer modified since.
int mark_saved(dlr_t *dlr, int rc)
{
  if (rc == 0 && dlr != nullptr) {
    dlr->flags |= DLR_FLAG_STORED;
    dlr->flags &= ~DLR_FLAG_MODIFIED;
  }
  return rc;
}

} // namespace

// Any other value keeps the back end in force.
void dlr_db_setbackend(backend_t backend)
{
  if (backend == BACKEND_TC)
    dlr_db_backend = &tc_backend;
  else if (backend == BACKEND_LEVELDB)
    dlr_db_backend = &leveldb_backend;
}

int dlr_db_init(void)
{
  return dlr_db_backend->init != nullptr ? dlr_db_backend->init() : 0;
}

void dlr_db_shutdown(void)
{
  if (dlr_db_backend->shutdown != nullptr)
    dlr_db_backend->shutdown();
}

int dlr_db_save(dlr_t *dlr)
{
  if (dlr_db_backend->save == nullptr)
    return 0;
  return mark_saved(dlr, dlr_db_backend->save(dlr));
}

int dlr_db_pack(const dlr_t *dlr, vbuf_t *out)
{
  if (dlr_db_backend->save_packed == nullptr || dlr == nullptr || out == nullptr)
    return -1;
  storage_pack_dlr(out, dlr);
  return 0;
}

int dlr_db_save_packed(dlr_t *dlr, const vbuf_t *packed)
{
  if (dlr_db_backend->save_packed == nullptr || packed == nullptr)
    return dlr_db_save(dlr);
  return mark_saved(dlr, dlr_db_backend->save_packed(dlr, packed));
}

int dlr_db_pack_held(const dlr_t *dlr, vbuf_t *out)
{
  if (dlr_db_backend->save_packed == nullptr || dlr == nullptr || out == nullptr)
    return -1;
  storage_pack_dlr_as(out, dlr, 0);
  return 0;
}

int dlr_db_save_held(dlr_t *dlr, vbuf_t *packed)
{
  if (dlr_db_backend->save_packed == nullptr || packed == nullptr ||
      storage_repack_dlr_flags(packed, dlr->flags) != 0)
    return dlr_db_save(dlr);
  return mark_saved(dlr, dlr_db_backend->save_packed(dlr, packed));
}

dlr_t *dlr_db_extractbyid(const char *id)
{
  return dlr_db_backend->extractbyid != nullptr ? dlr_db_backend->extractbyid(id) : nullptr;
}

dlr_t *dlr_db_extract(void *arg, const char *keyword, int keywordlen)
{
  return dlr_db_backend->extract != nullptr ? dlr_db_backend->extract(arg, keyword, keywordlen)
                                           : nullptr;
}

int dlr_db_remove(dlr_t *dlr)
{
  if (dlr == nullptr || !(dlr->flags & DLR_FLAG_STORED) || dlr_db_backend->remove == nullptr)
    return 0;
  return dlr_db_backend->remove(dlr);
}

int dlr_db_loadall(int readonly)
{
  return dlr_db_backend->loadall != nullptr ? dlr_db_backend->loadall(readonly) : 0;
}

int dlr_db_cleanup(void)
{
  return dlr_db_backend->cleanup != nullptr ? dlr_db_backend->cleanup() : 0;
}

int dlr_db_expire(void)
{
  return dlr_db_backend->expire != nullptr ? dlr_db_backend->expire() : 0;
}

int dlr_db_delete(void *query)
{
  return dlr_db_backend->delete_ != nullptr ? dlr_db_backend->delete_(query) : 0;
}

int dlr_db_delete_for_user(connectorchild_t *cc, pbuf_t *list)
{
  return dlr_db_backend->delete_for_user != nullptr ? dlr_db_backend->delete_for_user(cc, list) : 0;
}

int dlr_db_sync(void)
{
  return dlr_db_backend->sync != nullptr ? dlr_db_backend->sync() : 0;
}

int dlr_db_flush(void)
{
  return dlr_db_backend->flush != nullptr ? dlr_db_backend->flush() : 0;
}

int dlr_db_queue_internally(void)
{
  return queue_internally;
}
