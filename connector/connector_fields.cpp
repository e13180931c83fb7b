/*
 * connector_fields.cpp - what others read of a connector's or an
 * instance's record: name, instances, flag words and the logged-in user.
 *
 * The flag words are read under the connector's `flaglock` and the user
 * name under the instance's `userlock`, the locks their writers take; the
 * instance's own flags are atomic.
 */
#include "connector.h"

#include "threadtype.h"

const char *connector_getname(const connector_t *connector)
{
  return connector != nullptr && connector->name != nullptr ? connector->name : "";
}

connectorchild_t *connector_getchild(connector_t *connector, int index)
{
  if (connector == nullptr || connector->children == nullptr || index < 0 ||
      index >= pbuf_size(connector->children))
    return nullptr;
  return static_cast<connectorchild_t *>(pbuf_getat(connector->children, index));
}

connectorchild_t *connector_getdummychild(connector_t *connector)
{
  return connector != nullptr ? connector->dummychild : nullptr;
}

int connector_getflags(connector_t *connector, int index)
{
  if (connector == nullptr)
    return 0;
  mutex_lock(connector->flaglock);
  int v = index == 0 ? connector->flags : index == 1 ? connector->flags2 : connector->flags3;
  mutex_unlock(connector->flaglock);
  return v;
}

void connector_get_all_flags(connector_t *connector, int flags[3])
{
  flags[0] = flags[1] = flags[2] = 0;
  if (connector == nullptr)
    return;
  mutex_lock(connector->flaglock);
  flags[0] = connector->flags;
  flags[1] = connector->flags2;
  flags[2] = connector->flags3;
  mutex_unlock(connector->flaglock);
}

int cc_getproxystate(connectorchild_t *cc)
{
  return cc != nullptr ? cc->proxy_state : PROXY_FREE;
}

int cc_getflags(connectorchild_t *cc)
{
  return cc != nullptr ? __atomic_load_n(&cc->flags, __ATOMIC_SEQ_CST) : 0;
}

void cc_clearflags(connectorchild_t *cc, int bits)
{
  if (cc != nullptr)
    __atomic_and_fetch(&cc->flags, ~bits, __ATOMIC_SEQ_CST);
}

void connector_get_username(connectorchild_t *cc, vbuf_t *buffer)
{
  vbuf_init(buffer);
  if (cc == nullptr || cc->connector == nullptr || cc->connector->type != CONNECTOR_TYPE_INCOMING)
    return;
  mutex_lock(cc->userlock);
  vbuf_appendbuf(buffer, &cc->username);
  mutex_unlock(cc->userlock);
}
