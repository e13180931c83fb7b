/*
 * cmr.cpp - routing of the later parts of concatenated messages: the route
 * of a first part is recorded under its concatenation reference and
 * destination, and every later part from a connector with CMR set follows
 * it, whatever the routing would say for that part alone.
 *
 * One table under one mutex; records are grouped by reference, and a
 * record or key without destination matches any destination of its
 * reference. A record is dropped once all its parts were routed, when it
 * grows older than CMREXPIRE at an expiry pass, or at shutdown.
 */
#include "routing.h"

#include <cstring>
#include <map>
#include <string>

#include "connector_record.h"
#include "connector.h"
#include "dynconf3.h"
#include "scoped.h"
#include "xlog.h"
#include "xtime.h"

namespace {

struct cmrentry_t {
  std::string connectorname;
  bool hasdest = false;
  std::string destaddr;
  int totpdus = 0;
  int pducount = 0;
  int ref = 0;
  time_t starttime = 0;
  routetarget_t *target = nullptr; // owned copy
};

mutex_t *cmr_lock()
{
  static mutex_t *m = mutex_create2("cmrlist");
  return m;
}

// Higher references first, as the table is ordered.
std::multimap<int, cmrentry_t *, std::greater<int>> *cmrlist;
int cmrlifetime = 60;

void cmrentry_free(cmrentry_t *e)
{
  routetarget_free(e->target);
  delete e;
}

// The entry's part count when routing of its later parts applies.
bool applies(connector_t *receiving, const QE *qe)
{
  if (receiving == nullptr || qe == nullptr || qe->udh == nullptr || qe->udh->concatmax <= 1)
    return false;
  const routing_calls_t *calls = routing_calls();
  int flags0 = calls->getflags != nullptr ? calls->getflags(receiving, 0) : 0;
  return (flags0 & CONNF_CMR) != 0;
}

} // namespace

void cmr_add_target(QE *qe, connector_t *inconnector, connector_t *outconnector, const routetarget_t *target)
{
  if (outconnector == nullptr || !applies(inconnector, qe))
    return;
  const routing_calls_t *calls = routing_calls();
  auto *e = new cmrentry_t;
  e->connectorname = calls->getname != nullptr ? calls->getname(outconnector) : "";
  const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
  e->hasdest = dest != nullptr;
  e->destaddr = dest != nullptr ? dest : "";
  e->totpdus = qe->udh->concatmax;
  e->pducount = 1;
  e->ref = qe->udh->concatref;
  e->starttime = get_timing_secs();
  e->target = routetarget_dup(target);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s add entry for qe %s to %s\n", __func__,
       calls->getname != nullptr ? calls->getname(inconnector) : "", qe_id_s(qe), e->connectorname.c_str());
  mutex_guard guard(cmr_lock());
  if (cmrlist == nullptr)
    cmrlist = new std::multimap<int, cmrentry_t *, std::greater<int>>();
  cmrlist->emplace(e->ref, e);
}

void cmr_add(QE *qe, connector_t *inconnector, connector_t *outconnector)
{
  cmr_add_target(qe, inconnector, outconnector, nullptr);
}

connector_t *cmr_route(connectorchild_t *cc, QE *qe)
{
  if (cc == nullptr || !applies(cc->connector, qe))
    return nullptr;
  const char *dest = qe_option_get(qe, YRP_KEY_DESTADDR);
  std::string name;
  routetarget_t *target = nullptr;
  {
    mutex_guard guard(cmr_lock());
    if (cmrlist != nullptr) {
      auto range = cmrlist->equal_range(qe->udh->concatref);
      for (auto it = range.first; it != range.second; ++it) {
        cmrentry_t *e = it->second;
        if (dest != nullptr && e->hasdest && e->destaddr != dest)
          continue;
        name = e->connectorname;
        target = routetarget_dup(e->target);
        if (++e->pducount >= e->totpdus) {
          cmrlist->erase(it);
          cmrentry_free(e);
        }
        break;
      }
    }
  }
  if (target == nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: %s: no matching entry found for qe %s\n", __func__,
         cc->nameno != nullptr ? cc->nameno : "", qe_id_s(qe));
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: %s routing qe %s with destaddr `%s' to connector `%s'\n", __func__,
       cc->nameno != nullptr ? cc->nameno : "", qe_id_s(qe), dest != nullptr ? dest : "", name.c_str());
  routelist_apply_target(cc, qe, target);
  routetarget_free(target);
  const routing_calls_t *calls = routing_calls();
  return calls->getbyname != nullptr ? calls->getbyname(name.c_str()) : nullptr;
}

void cmr_expire(void)
{
  cmrlifetime = static_cast<int>(dynconf3_get_long_value(nullptr, CONF_CMREXPIRE, 60));
  if (cmrlifetime <= 0)
    return;
  mutex_guard guard(cmr_lock());
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter %d\n", __func__, cmrlist != nullptr ? static_cast<int>(cmrlist->size()) : 0);
  if (cmrlist == nullptr || cmrlist->empty())
    return;
  time_t now = get_timing_secs();
  int expired = 0;
  for (auto it = cmrlist->begin(); it != cmrlist->end();) {
    if (it->second->starttime + cmrlifetime < now) {
      cmrentry_free(it->second);
      it = cmrlist->erase(it);
      expired++;
    } else {
      ++it;
    }
  }
  if (expired > 0)
    xlog(XF_GENERAL + XL_DEBUG, "%s: %d expired\n", __func__, expired);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: exit\n", __func__);
}

void cmr_destroy(void)
{
  mutex_guard guard(cmr_lock());
  if (cmrlist == nullptr)
    return;
  for (auto &kv : *cmrlist)
    cmrentry_free(kv.second);
  delete cmrlist;
  cmrlist = nullptr;
}
