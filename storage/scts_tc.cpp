/*
 * scts_tc.cpp - service-centre time stamps handed to messages per
 * destination address, strictly increasing for one destination.
 *
 * Each destination's last stamp is one allocation (the 8-byte stamp, then
 * the address and a NUL) reachable from the in-memory map by address and
 * from the trim list, which is ordered by stamp and address so that the
 * oldest entries come off its front. Both are changed only under
 * `scts_tree_lock`, held briefly. Entries are forgotten 2 seconds after
 * their stamp; from then on a destination starts again at its own now.
 */
#include "storedb.h"

#include "listtype.h"
#include "mutex.h"
#include "xlog.h"
#include "xtime.h"

#include <cstring>
#include <tcutil.h>

namespace {

struct sctsentry_t {
  int64_t scts;
  char destaddr[]; // NUL-terminated
};

TCMAP *scts_map = nullptr;
list_t *scts_trimlist = nullptr;
mutex_t *scts_tree_lock = nullptr;

int sctsentry_compare(const void *item, const void *arg)
{
  auto *a = static_cast<const sctsentry_t *>(item);
  auto *b = static_cast<const sctsentry_t *>(arg);
  if (a->scts != b->scts)
    return a->scts < b->scts ? -1 : 1;
  return strcmp(a->destaddr, b->destaddr);
}

void sctsentry_free(void *item)
{
  kjo_free(item);
}

sctsentry_t *sctsentry_create(int64_t scts, const char *destaddr, size_t len)
{
  auto *e = static_cast<sctsentry_t *>(kjo_malloc(sizeof(sctsentry_t) + len + 1));
  e->scts = scts;
  memcpy(e->destaddr, destaddr, len);
  e->destaddr[len] = '\0';
  return e;
}

} // namespace

int scts_tc_init(void)
{
  if (scts_map != nullptr)
    return 0;
  scts_map = tcmapnew();
  scts_trimlist = list_create2(LISTTYPE_AVL_TOVRA, sctsentry_compare, sctsentry_free, __func__);
  scts_tree_lock = mutex_create_spinlock2(__func__);
  return 0;
}

void scts_tc_shutdown(void)
{
  if (scts_map == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter scts_map at %p\n", __func__, (void *)scts_map);
  // A call still in progress finishes before the store goes.
  mutex_lock(scts_tree_lock);
  mutex_unlock(scts_tree_lock);
  mutex_destroy(scts_tree_lock);
  scts_tree_lock = nullptr;
  list_destroy(scts_trimlist);
  scts_trimlist = nullptr;
  tcmapdel(scts_map);
  scts_map = nullptr;
}

time_t scts_tc_for(const vbuf_t *destaddr, time_t now)
{
  if (scts_map == nullptr || destaddr == nullptr)
    return now;
  const char *addr = vbuf_tostring(destaddr);
  size_t len = strlen(addr);
  int64_t scts = now;
  mutex_lock(scts_tree_lock);
  int vsiz = 0;
  const void *found = tcmapget(scts_map, addr, (int)len, &vsiz);
  if (found != nullptr && vsiz == (int)sizeof(sctsentry_t *)) {
    sctsentry_t *old;
    memcpy(&old, found, sizeof old);
    list_extract(scts_trimlist, old);
    if (old->scts >= now) {
      scts = old->scts + 1;
      xlog(XF_GENERAL + XL_DEBUG2, "%s: moving to scts %ld for %s\n", __func__, (long)scts, addr);
    }
    kjo_free(old);
  }
  sctsentry_t *entry = sctsentry_create(scts, addr, len);
  tcmapput(scts_map, addr, (int)len, &entry, (int)sizeof entry);
  list_insert(scts_trimlist, entry);
  mutex_unlock(scts_tree_lock);
  xlog(XF_GENERAL + XL_DEBUG, "%s: destaddr %s gets scts %ld\n", __func__, addr, (long)scts);
  return (time_t)scts;
}

void scts_tc_trim(void)
{
  if (scts_trimlist == nullptr || list_size(scts_trimlist) == 0)
    return;
  time_t now = xgetsecs2(__func__);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: trimming UCP scts list, size %d, now is %ld\n", __func__,
       list_size(scts_trimlist), (long)now);
  mutex_lock(scts_tree_lock);
  for (;;) {
    auto *entry = static_cast<sctsentry_t *>(list_extractfirst(scts_trimlist));
    if (entry == nullptr)
      break;
    if (entry->scts > (int64_t)now - 2) {
      list_insert(scts_trimlist, entry);
      break;
    }
    tcmapout(scts_map, entry->destaddr, (int)strlen(entry->destaddr));
    kjo_free(entry);
  }
  mutex_unlock(scts_tree_lock);
}
