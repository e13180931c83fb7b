/*
 * connectorstate.cpp - the persistent state of a connector (forced closed
 * or not), kept per connector name so that an operator's decision survives
 * a restart.
 *
 * The store is a LevelDB database (the default) or a Tokyo Cabinet hash
 * file. With LevelDB a "connectorstate.hdb" left by an earlier
 * installation is read as a fallback and written alongside until it holds
 * no record, then deleted. An empty state is never stored: it deletes the
 * key. Tokyo Cabinet calls run under `tcdblock`; LevelDB needs no lock.
 */
#include "registry.h"
#include "connectorstate.h"

#include "ldb.h"
#include "scoped.h"
#include "storage.h"
#include "tcdriver.h"
#include "xlog.h"

#include <cstring>

namespace {

constexpr const char *kName = "connectorstate";

TCHDB *tcdb = nullptr;
mutex_t *tcdblock = nullptr;
ldb_t *ldb = nullptr;

void state_of(connector_t *connector, connectorstate_t *state)
{
  state->flags = (connector_getflags(connector, 1) & CONNF2_FORCED_CLOSED)
                     ? CONNECTORSTATE_FORCED_CLOSED
                     : 0;
}

} // namespace

int connectorstate_init(backend_t backend)
{
  int flags = backend == BACKEND_LEVELDB ? TC_EXISTING_ONLY : 0;
  int rc = tc_init2(kName, &tcdb, 0, flags);
  if (tcdb != nullptr && tcdblock == nullptr)
    tcdblock = mutex_create2(__func__);
  if (backend != BACKEND_LEVELDB)
    return rc;
  ldb = ldb_open(kName);
  if (ldb == nullptr)
    return -1;
  return rc;
}

int connectorstate_save(connector_t *connector)
{
  if (connector == nullptr || connector->name == nullptr)
    return 0;
  connectorstate_t state;
  state_of(connector, &state);
  vbuf_t buf;
  vbuf_init0(&buf);
  storage_pack_connectorstate(&buf, &state);
  xlog_cb(connector_logcheck, connector, &connector->rotate_params, XF_GENERAL + XL_DEBUG,
          "%s: %s encoded state into %d bytes\n", __func__, connector->name, (int)buf.len);
  const char *key = connector->name;
  int keylen = (int)strlen(key);
  ldb_update_record2(ldb, key, keylen, &buf);
  if (tcdb != nullptr) {
    {
      mutex_guard guard(tcdblock);
      if (buf.len == 0) {
        tchdbout(tcdb, key, keylen);
      } else if (!tc_put(tcdb, key, keylen, buf.ptr, (int)buf.len)) {
        int ecode = tc_ecode(tcdb);
        if (!tc_refused_for_room())
          xlog_cb(connector_logcheck, connector, &connector->rotate_params, XF_GENERAL + XL_ERROR,
                  "%s: %s could not save connector state: error %d: %s\n", __func__,
                  connector->name, ecode, tchdberrmsg(ecode));
      }
    }
    if (ldb != nullptr)
      tc_close_and_remove_empty(&tcdb, &tcdblock, kName);
  }
  vbuf_freeptr(&buf);
  // A failed write is logged where it failed; the operator's command has
  // taken effect in memory all the same.
  return 0;
}

void connectorstate_load(connector_t *connector)
{
  if (connector == nullptr || connector->name == nullptr)
    return;
  xlog_cb(connector_logcheck, connector, &connector->rotate_params, XF_GENERAL + XL_DEBUG2,
          "%s: %s enter\n", __func__, connector->name);
  const char *key = connector->name;
  int keylen = (int)strlen(key);
  vbuf_t value;
  vbuf_init0(&value);
  ldb_read_vbuf2(ldb, key, keylen, &value);
  if (value.len == 0 && tcdb != nullptr) {
    mutex_guard guard(tcdblock);
    int len = 0;
    if (void *p = tchdbget(tcdb, key, keylen, &len)) {
      vbuf_append2(&value, p, len);
      tcfree(p);
    }
  }
  if (value.len > 0) {
    xlog_cb(connector_logcheck, connector, &connector->rotate_params, XF_GENERAL + XL_DEBUG,
            "%s: %s found %d bytes\n", __func__, connector->name, (int)value.len);
    connectorstate_t state = {0};
    if (storage_unpack_connectorstate(value.ptr, (int)value.len, &state) == 0 &&
        (state.flags & CONNECTORSTATE_FORCED_CLOSED))
      connector_setflags(connector, 1, CONNF2_FORCED_CLOSED);
  }
  vbuf_freeptr(&value);
}

void connectorstate_shutdown(void)
{
  tc_close(tcdb);
  tcdb = nullptr;
  mutex_destroy(tcdblock);
  tcdblock = nullptr;
  ldb_close(ldb);
  ldb = nullptr;
}
