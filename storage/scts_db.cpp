/*
 * scts_db.cpp - the store front of service-centre time stamps. Whatever
 * the configuration says, the stamps are kept in memory (scts_tc.cpp).
 */
#include "storedb.h"

#include "xlog.h"

namespace {

int (*scts_db_backend_init)(void) = scts_tc_init;
void (*scts_db_backend_shutdown)(void) = scts_tc_shutdown;
time_t (*scts_db_backend_for)(const vbuf_t *, time_t) = scts_tc_for;
void (*scts_db_backend_trim)(void) = scts_tc_trim;

} // namespace

void scts_db_setbackend(backend_t backend)
{
  if (backend != BACKEND_TC && backend != BACKEND_LEVELDB) {
    xlog(XF_GENERAL + XL_INFO,
         "%s: selected value for BACKEND_SCTS isn't supported, using default TC\n", __func__);
    return;
  }
  scts_db_backend_init = scts_tc_init;
  scts_db_backend_shutdown = scts_tc_shutdown;
  scts_db_backend_for = scts_tc_for;
  scts_db_backend_trim = scts_tc_trim;
}

int scts_db_init(void)
{
  return scts_db_backend_init != nullptr ? scts_db_backend_init() : 0;
}

void scts_db_shutdown(void)
{
  if (scts_db_backend_shutdown != nullptr)
    scts_db_backend_shutdown();
}

time_t scts_db_for(const vbuf_t *destaddr, time_t now)
{
  return scts_db_backend_for != nullptr ? scts_db_backend_for(destaddr, now) : 0;
}

void scts_db_trim(void)
{
  if (scts_db_backend_trim != nullptr)
    scts_db_backend_trim();
}
