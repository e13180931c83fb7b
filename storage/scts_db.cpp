/*
 * scts_db.cpp - the store front of service-centre time stamps. Whatever
 * the configuration says, the stamps are kept in memory (scts_tc.cpp).
 */
#include "storedb.h"

#include "xlog.h"

namespace {

// The slots of one back end under the front's operation names.
struct scts_db_backend_t {
  int (*init)(void);
  void (*shutdown)(void);
  time_t (*for_)(const vbuf_t *destaddr, time_t now); // "for" is a keyword
  void (*trim)(void);
};

// Both back-end choices keep the stamps in memory.
constexpr scts_db_backend_t memory_backend = {
    .init = scts_tc_init,
    .shutdown = scts_tc_shutdown,
    .for_ = scts_tc_for,
    .trim = scts_tc_trim,
};

// Chosen at start-up, before any thread that stores data runs; read
// without a lock afterwards.
const scts_db_backend_t *scts_db_backend = &memory_backend;

} // namespace

void scts_db_setbackend(backend_t backend)
{
  if (backend != BACKEND_TC && backend != BACKEND_LEVELDB) {
    xlog(XF_GENERAL + XL_INFO,
         "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n", __func__);
    return;
  }
  scts_db_backend = &memory_backend;
}

int scts_db_init(void)
{
  return scts_db_backend->init != nullptr ? scts_db_backend->init() : 0;
}

void scts_db_shutdown(void)
{
  if (scts_db_backend->shutdown != nullptr)
    scts_db_backend->shutdown();
}

time_t scts_db_for(const vbuf_t *destaddr, time_t now)
{
  return scts_db_backend->for_ != nullptr ? scts_db_backend->for_(destaddr, now) : 0;
}

void scts_db_trim(void)
{
  if (scts_db_backend->trim != nullptr)
    scts_db_backend->trim();
}
