/*
 * kwsession_tc.cpp - keyword sessions in the Tokyo Cabinet hash file
 * "kwsession.hdb", keyed by the session's 16-byte UUID.
 *
 * A session gets its UUID when it is first saved and keeps it as its key
 * for every later save and for its removal. Every operation but loading
 * holds the store's lock around its Tokyo Cabinet calls.
 */
#include "backends.h"

#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"

#include <uuid/uuid.h>

namespace {

constexpr const char *kName = "kwsession";
constexpr int kUuidLen = 16;

TCHDB *kwsession_tcdb = nullptr;
mutex_t *kwsession_tclock = nullptr;

} // namespace

int kwsession_tc_init2(int flags)
{
  if (kwsession_tcdb != nullptr)
    return 0;
  if (tc_init2(kName, &kwsession_tcdb, 0, flags) != 0)
    return (flags & TC_EXISTING_ONLY) ? 0 : -1;
  if (kwsession_tcdb != nullptr && kwsession_tclock == nullptr)
    kwsession_tclock = mutex_create2(__func__);
  return 0;
}

int kwsession_tc_init(void)
{
  return kwsession_tc_init2(0);
}

void kwsession_tc_shutdown(void)
{
  mutex_destroy(kwsession_tclock);
  kwsession_tclock = nullptr;
  tc_close(kwsession_tcdb);
  kwsession_tcdb = nullptr;
}

void kwsession_tc_remove_if_empty(void)
{
  tc_close_and_remove_empty(&kwsession_tcdb, &kwsession_tclock, kName);
}

// Gives a session that has none its UUID, the key of its stored record.
void kwsession_ensure_uuid(kwsession_t *session)
{
  if (session->uuid != nullptr)
    return;
  session->uuid = static_cast<unsigned char *>(kjo_malloc(kUuidLen));
  uuid_generate(session->uuid);
}

int kwsession_tc_save(kwsession_t *session)
{
  if (kwsession_tcdb == nullptr || session == nullptr)
    return 0;
  kwsession_ensure_uuid(session);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: save entry from %s to %s\n", __func__,
       vbuf_tostring(&session->sourceaddr), vbuf_tostring(&session->destaddr));
  char stack[1024];
  vbuf_t buf;
  vbuf_initbuf(&buf, stack, sizeof stack);
  storage_pack_kwsession(&buf, session);
  bool ok;
  {
    mutex_guard guard(kwsession_tclock);
    ok = tc_put(kwsession_tcdb, session->uuid, kUuidLen, buf.ptr, (int)buf.len);
  }
  vbuf_freeptr(&buf);
  if (!ok) {
    char text[37];
    uuid_unparse(session->uuid, text);
    if (!tc_refused_for_room())
      xlog(XF_GENERAL + XL_ERROR, "%s: could not save kwsession %.*s\n", __func__, 36, text);
    return -1;
  }
  session->flags |= KWSESSION_FLAG_TC | KWSESSION_FLAG_LEVELDB;
  return 0;
}

int kwsession_tc_remove(kwsession_t *session)
{
  if (kwsession_tcdb == nullptr || session == nullptr || session->uuid == nullptr ||
      !(session->flags & KWSESSION_FLAG_TC))
    return 0;
  xlog(XF_GENERAL + XL_DEBUG, "%s: enter uuid at %p\n", __func__, (void *)session->uuid);
  int ecode = 0;
  {
    mutex_guard guard(kwsession_tclock);
    if (!tchdbout(kwsession_tcdb, session->uuid, kUuidLen))
      ecode = tchdbecode(kwsession_tcdb);
  }
  if (ecode != 0 && ecode != TCENOREC) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not remove kwsession\n", __func__);
    return -1;
  }
  return 0;
}

int kwsession_tc_loadall(void)
{
  if (kwsession_tcdb == nullptr)
    return 0;
  bool refused = false;
  TCXSTR *key = tcxstrnew();
  TCXSTR *value = tcxstrnew();
  tchdbiterinit(kwsession_tcdb);
  while (tchdbiternext3(kwsession_tcdb, key, value)) {
    if (kwsession_db_add_from_data(static_cast<const char *>(tcxstrptr(key)), tcxstrsize(key),
                                   static_cast<const char *>(tcxstrptr(value)), tcxstrsize(value),
                                   KWSESSION_FLAG_TC) != 0)
      refused = true;
  }
  tcxstrdel(key);
  tcxstrdel(value);
  periodic_log(nullptr, nullptr);
  if (!refused)
    return 0;
  int rc = tc_recreate(kName, &kwsession_tcdb);
  if (rc == 0)
    rc = storage_hooks->kwsessions_save_all();
  return rc;
}
