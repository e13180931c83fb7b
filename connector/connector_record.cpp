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
#include "connector.h"
#include "connector_private.h"

/* ---- the registry ---- */

const char *connector_name(const connector_t *connector)
{
  return connector != nullptr ? connector->name : nullptr;
}

const char *connector_getname(const connector_t *connector)
{
  return connector != nullptr && connector->name != nullptr ? connector->name : "";
}

/* ---- flag words and log levels ---- */

int connector_getflags(connector_t *connector, int index)
{
  if (connector == nullptr || index < 0 || index > 2)
    return 0;
  mutex_guard hold(connector->flaglock);
  return index == 0 ? connector->flags : index == 1 ? connector->flags2 : connector->flags3;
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

int cc_getflags(connectorchild_t *cc)
{
  if (cc == nullptr)
    return 0;
  mutex_guard hold(cc->threadlock);
  return __atomic_load_n(&cc->flags, __ATOMIC_SEQ_CST);
}
