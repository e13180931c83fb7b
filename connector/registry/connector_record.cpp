/*
 * connector_record.cpp - the connector and instance records as stores,
 * message modules, logs, users and plugins see them: the registry's
 * look-ups by name, names, a connector's flag words, the log-level checks
 * and the instance fields they read.
 *
 * These functions look only into the records (connector_record.h) and the
 * registry's trie, so every layer above the records may call them; what
 * creates, configures, runs or changes the state of a connector or an
 * instance stays in the engine. The registry is written by connector_add
 * under connector_tree_lock and read here under the same lock; a
 * connector's flag words are read and written under its flaglock, an
 * instance's flags read under its threadlock.
 */
#include <cstring>

#include "registry.h"
#include "scoped.h"

pbuf_t *connectors = nullptr;
tree_t *connector_tree = nullptr;
mutex_t *connector_tree_lock = nullptr;

/* ---- the registry ---- */

connector_t *connector_getbyname2(const char *name, int find_gone)
{
  if (name == nullptr)
    return nullptr;
  size_t n = strlen(name);
  while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '\t'))
    n--;
  if (n == 0)
    return nullptr;
  vbuf_t key;
  char space[64];
  vbuf_initbuf(&key, space, sizeof space);
  vbuf_append2(&key, name, (int)n);
  mutex_guard hold(connector_tree_lock);
  auto *c = connector_tree != nullptr ? static_cast<connector_t *>(tree_getvalue(connector_tree, &key))
                                      : nullptr;
  hold.unlock();
  vbuf_freeptr(&key);
  if (c != nullptr && !find_gone && (connector_getflags(c, 1) & CONNF2_GONE) != 0)
    return nullptr;
  return c;
}

connector_t *connector_getbyname(const char *name)
{
  return connector_getbyname2(name, 0);
}

const char *connector_name(const connector_t *connector)
{
  return connector != nullptr ? connector->name : nullptr;
}

const char *connector_getname(const connector_t *connector)
{
  return connector != nullptr && connector->name != nullptr ? connector->name : "";
}

pbuf_t *connectors_snapshot(void)
{
  pbuf_t *copy = pbuf_create(16, 0, PBUF_NOFREE);
  mutex_guard hold(connector_tree_lock);
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c != nullptr)
      pbuf_append(copy, c);
  }
  hold.unlock();
  return copy;
}

/* ---- flag words and log levels ---- */

int connector_getflags(connector_t *connector, int index)
{
  if (connector == nullptr || index < 0 || index > 2)
    return 0;
  // Every message reads a flag word several times from several threads;
  // the words are only written under flaglock and with atomic stores, so
  // one word is read without taking the lock.
  const int *word = index == 0 ? &connector->flags : index == 1 ? &connector->flags2 : &connector->flags3;
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

namespace {

int *flag_word(connector_t *c, int index)
{
  return index == 0 ? &c->flags : index == 1 ? &c->flags2 : index == 2 ? &c->flags3 : nullptr;
}

} // namespace

void connector_setflags(connector_t *connector, int index, int bits)
{
  int *word = connector != nullptr ? flag_word(connector, index) : nullptr;
  if (word == nullptr)
    return;
  mutex_guard hold(connector->flaglock);
  __atomic_fetch_or(word, bits, __ATOMIC_RELEASE);
}

void connector_clearflags(connector_t *connector, int index, int bits)
{
  int *word = connector != nullptr ? flag_word(connector, index) : nullptr;
  if (word == nullptr)
    return;
  mutex_guard hold(connector->flaglock);
  __atomic_fetch_and(word, ~bits, __ATOMIC_RELEASE);
}

void connector_get_all_flags(connector_t *connector, int flags[3])
{
  flags[0] = flags[1] = flags[2] = 0;
  if (connector == nullptr)
    return;
  // Each word as connector_getflags reads it. A reload that publishes new
  // words while they are read is seen whole by the next read.
  flags[0] = __atomic_load_n(&connector->flags, __ATOMIC_ACQUIRE);
  flags[1] = __atomic_load_n(&connector->flags2, __ATOMIC_ACQUIRE);
  flags[2] = __atomic_load_n(&connector->flags3, __ATOMIC_ACQUIRE);
}

int connector_logcheck(const void *connector, int flags)
{
  const auto *c = static_cast<const connector_t *>(connector);
  if (c == nullptr)
    return 1;
  int level = XLOG_LEVEL(flags);
  if (XLOG_FACILITY(flags) == XF_DLR)
    return __atomic_load_n(&c->dlr_loglevel, __ATOMIC_RELAXED) >= level ? 1 : 0;
  return __atomic_load_n(&c->loglevel, __ATOMIC_RELAXED) >= level ? 1 : 0;
}

int connectorchild_logcheck(const void *cc, int flags)
{
  const auto *child = static_cast<const connectorchild_t *>(cc);
  if (child == nullptr)
    return 1;
  return connector_logcheck(child->connector, flags);
}

/* ---- instances ---- */

connectorchild_t *connector_getchild(connector_t *connector, int index)
{
  if (connector == nullptr || index < 0)
    return nullptr;
  mutex_guard hold(connector->childlock);
  if (connector->children == nullptr || index >= pbuf_size(connector->children))
    return nullptr;
  return static_cast<connectorchild_t *>(pbuf_getat(connector->children, index));
}

connectorchild_t *connector_getdummychild(connector_t *connector)
{
  return connector != nullptr ? connector->dummychild : nullptr;
}

connectorinfo_t *connectorchild_getinfo(connectorchild_t *cc)
{
  return cc != nullptr ? cc->info : nullptr;
}

int cc_getflags(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 0;
  mutex_guard hold(cc->threadlock);
  return __atomic_load_n(&cc->flags, __ATOMIC_SEQ_CST);
}

int cc_getstate(connectorchild_t *cc)
{
  if (cc == nullptr)
    return KJOTHREADSTATE_DEAD;
  mutex_guard hold(cc->threadlock);
  return cc->threadstate;
}

int cc_getproxystate(connectorchild_t *cc)
{
  if (cc == nullptr)
    return PROXY_FREE;
  mutex_guard hold(cc->threadlock);
  return cc->proxy_state;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc)
{
  if (cc == nullptr || cc->proxyinfo == nullptr)
    return nullptr;
  mutex_lock(cc->proxyinfo->lock);
  int n = pbuf_size(cc->proxyinfo->entries);
  auto *first = n > 0 ? static_cast<proxyentryinfo_t *>(pbuf_getat(cc->proxyinfo->entries, 0)) : nullptr;
  connector_t *c = first != nullptr ? first->connector : nullptr;
  int number = first != nullptr ? first->instance : -1;
  mutex_unlock(cc->proxyinfo->lock);
  connectorchild_t *partner = connector_getchild(c, number);
  CCLOG(cc, XL_DEBUG2, "first proxy partner of %d is %p %s", n, static_cast<void *>(partner),
        partner != nullptr && partner->nameno != nullptr ? partner->nameno : "none");
  return partner;
}

int connector_shouldterminate(void *arg)
{
  auto *cc = static_cast<connectorchild_t *>(arg);
  if (cc == nullptr)
    return 0;
  if ((cc_getflags(cc) & (CCF_ABORT | CCF_RELOAD_PAUSED | CCF_TERMINATE)) != 0)
    return 1;
  return (connector_getflags(cc->connector, 1) & CONNF2_GONE) != 0;
}
