/*
 * connector2.cpp - the connector functions as the log and test tools see
 * them.
 *
 * The tools link foundation modules that were written for the server and
 * name a few connector-engine functions; a tool has no connectors, so each
 * function here answers as for "no connector, nothing configured": no
 * option values, defaults passed through, logging always allowed, events
 * dropped. Only the name look-ups and connector_clear do real work, so
 * that a tool that builds a connector record for its own use can show and
 * free it.
 */
#include "connector.h"
#include "dlrtype.h"
#include "recode.h"

#include "std.h"

namespace {

// The protocol and state names the server shows; indexed by number.
constexpr const char *protocol_names[] = {
    "NONE", "YRP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP", "SMPP", "OIS", "GSM",
    "ZUO",  "cdr", "FAX",  "MM1",  "EAIF", "MM7",  "PAP",   "CMG", "DLL",  "ROUTE", nullptr};
constexpr const char *state_names[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};

} // namespace

const char *connector_getprotocolstr(int protocol)
{
  if (protocol < 0 || protocol >= static_cast<int>(sizeof(protocol_names) / sizeof(protocol_names[0])))
    return nullptr;
  return protocol_names[protocol];
}

const char *connector_getstatestr(int state)
{
  if (state < 0 || state >= static_cast<int>(sizeof(state_names) / sizeof(state_names[0])))
    return "";
  return state_names[state];
}

const char *connector_gettypestr(int type)
{
  switch (type) {
  case CONNECTOR_TYPE_INCOMING:
    return "IN";
  case CONNECTOR_TYPE_OUTGOING:
    return "OUT";
  default:
    return "UNK";
  }
}

const char *connector_name(const connector_t *connector)
{
  return connector != nullptr ? connector->name : nullptr;
}

int connector_dlrvalue(connectorchild_t *cc, QE *qe, const char *sourceaddr, const char *destaddr)
{
  (void)cc;
  (void)qe;
  (void)sourceaddr;
  (void)destaddr;
  return 0;
}

const char *connector_option_get(connector_t *connector, int key)
{
  (void)connector;
  (void)key;
  return nullptr;
}

const char *connector_option_get2(const connector_t *connector, int key, int *len)
{
  (void)connector;
  (void)key;
  if (len != nullptr)
    *len = 0;
  return nullptr;
}

int connector_option_getint(const connector_t *connector, int key, int defval)
{
  (void)connector;
  (void)key;
  return defval;
}

int connector_getaddrton(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  (void)c;
  (void)qe;
  (void)sourcedest;
  (void)inout;
  (void)addr;
  return 0;
}

int connector_shouldterminate(void *cc)
{
  (void)cc;
  return 0;
}

void dlr_free(dlr_t *dlr)
{
  (void)dlr;
}

int dlr_setsubmitted_or_fake(connectorchild_t *cc, QE *qe, const vbuf_t *sourceaddr,
                             const vbuf_t *destaddr)
{
  (void)cc;
  (void)qe;
  (void)sourceaddr;
  (void)destaddr;
  return 0;
}

void connector_log(int level, int event, connectorchild_t *cc, logdata_t *data)
{
  (void)level;
  (void)event;
  (void)cc;
  (void)data; // logdata_create2 never makes one here, so there is nothing to free
}

void connectorgroup_foreach(connectorgroup_func_t func, void *arg)
{
  (void)func;
  (void)arg;
}

connectorchild_t *connector_getmyproxycc(connectorchild_t *cc)
{
  (void)cc;
  return nullptr;
}

int connector_logcheck(const void *connector, int flags)
{
  (void)connector;
  (void)flags;
  return 1;
}

int connectorchild_logcheck(const void *cc, int flags)
{
  (void)cc;
  (void)flags;
  return 1;
}

logdata_t *logdata_create2(int flags, int errcode, const char *reason)
{
  (void)flags;
  (void)errcode;
  (void)reason;
  return nullptr;
}

void connector_clear(connector_t *connector, int everything)
{
  (void)everything;
  if (connector == nullptr)
    return;
  pbuf_free(connector->urlhandlers);
  kjo_free(connector->name);
  kjo_free(connector);
}

int connector_uses_xauth(const connector_t *connector)
{
  (void)connector;
  return 0;
}

int connector_checkrefresh(connectorchild_t *cc, int isreader)
{
  (void)cc;
  (void)isreader;
  return 0;
}

int connector_getflags(connector_t *connector, int index)
{
  (void)connector;
  (void)index;
  return 0;
}

int connector_get_vp(const connector_t *c, const QE *qe)
{
  (void)c;
  (void)qe;
  return 0;
}

int connector_call_single_plugin(connectorchild_t *cc, pluginusage_t *usage, int hook, QE *qe,
                                 pluginresponse_t **response)
{
  (void)cc;
  (void)usage;
  (void)hook;
  (void)qe;
  (void)response;
  return 0;
}
