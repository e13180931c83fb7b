/*
 * connector_options.cpp - the message options a connector defaults or
 * forces.
 *
 * Every attribute a connector can force, default or leave to the message
 * is looked up in one order: the forced option, then the entry's own
 * option, then the connector's default option, then the caller's default.
 * Integer look-ups use CONNECTOR_OPTION_ABSENT (0x80000000) for "absent"
 * at every step, so a forced 0 wins. ROUTE, PROTOCOLID and VP live in
 * fields of their own and are served as options from there.
 *
 * The option lists are written only by the configuration pass, while the
 * instances that read them are parked.
 */
#include <cstdlib>

#include "registry.h"
#include "connector_services.h"
#include "queuetype.h"

namespace {

// An empty buffer counts as absent, not as an empty value, so an unset field lets the look-up move
// on to the next step.
const char *buffer_value(const vbuf_t *buffer, int *len)
{
  int n = vbuf_length(buffer);
  if (len != nullptr)
    *len = n;
  return n > 0 ? vbuf_tostring(buffer) : nullptr;
}

const char *list_get2(const connector_t *c, const yrp_oh_t *oh, const vbuf_t *protocolid, int key, int *len)
{
  // Set first, so that every "not found" return leaves a length of 0.
  if (len != nullptr)
    *len = 0;
  if (c == nullptr)
    return nullptr;
  if (key == YRP_KEY_PROTOCOLID)
    return buffer_value(protocolid, len);
  // The address of the list tells default from forced: the route field belongs to the defaults,
  // while a forced ROUTE is looked up in its list.
  if (key == YRP_KEY_ROUTE && oh == &c->oh_default)
    return buffer_value(&c->route, len);
  int n = 0;
  const char *v = yrp_oh_get2(oh, key, &n);
  if (v != nullptr && len != nullptr)
    *len = n;
  return v;
}

int list_getint(const connector_t *c, const yrp_oh_t *oh, const vbuf_t *protocolid, int vp, int key,
                int defval)
{
  if (c == nullptr)
    return defval;
  // VP is answered from its field and the list is not asked. The field holds
  // CONNECTOR_OPTION_ABSENT when unset, so a VP of 0 is a real value.
  if (key == YRP_KEY_VP)
    return vp != CONNECTOR_OPTION_ABSENT ? vp : defval;
  if (key == YRP_KEY_PROTOCOLID) {
    if (vbuf_length(protocolid) == 0)
      return defval;
    // Base 0 accepts the usual prefixes: "0x40" gives 64, "010" gives 8, "10" gives 10. Text that
    // is no number gives 0, which counts as present.
    return (int)strtol(vbuf_tostring(protocolid), nullptr, 0);
  }
  return yrp_oh_getint(oh, key, defval);
}

} // namespace

/* ---- default options ---- */

const char *connector_option_get2(const connector_t *connector, int key, int *len)
{
  // With a null connector all the addresses are null, and list_get2 returns before it uses them.
  return list_get2(connector, connector != nullptr ? &connector->oh_default : nullptr,
                   connector != nullptr ? &connector->default_protocolid : nullptr, key, len);
}

const char *connector_option_get(const connector_t *connector, int key)
{
  return connector_option_get2(connector, key, nullptr);
}

const char *connector_option_getnonnull(const connector_t *connector, int key)
{
  const char *v = connector_option_get(connector, key);
  return v != nullptr ? v : "";
}

int connector_option_getint(const connector_t *connector, int key, int defval)
{
  // Tested here as well as in list_getint, because the call below reads default_vp while its
  // arguments are evaluated.
  if (connector == nullptr)
    return defval;
  return list_getint(connector, &connector->oh_default, &connector->default_protocolid, connector->default_vp,
                     key, defval);
}

void connector_option_add(connector_t *connector, int key, const char *value)
{
  // A null value leaves the list as it is; removing an option takes connector_option_delete.
  // PROTOCOLID and ROUTE are read from their own fields, so adding them to this list does not
  // change what the look-ups return.
  if (connector != nullptr && value != nullptr)
    yrp_option_add(&connector->oh_default, key, value);
}

void connector_option_addint(connector_t *connector, int key, int value)
{
  if (connector != nullptr)
    yrp_option_addint(&connector->oh_default, key, value);
}

void connector_option_delete(connector_t *connector, int key)
{
  if (connector != nullptr)
    yrp_option_delete(&connector->oh_default, key);
}

/* ---- forced options ---- */

const char *connector_foption_get2(const connector_t *connector, int key, int *len)
{
  // The same look-up as for defaults, with the forced list and force_protocolid in their place.
  return list_get2(connector, connector != nullptr ? &connector->oh_forced : nullptr,
                   connector != nullptr ? &connector->force_protocolid : nullptr, key, len);
}

const char *connector_foption_get(const connector_t *connector, int key)
{
  return connector_foption_get2(connector, key, nullptr);
}

const char *connector_foption_getnonnull(const connector_t *connector, int key)
{
  const char *v = connector_foption_get(connector, key);
  return v != nullptr ? v : "";
}

int connector_foption_getint(const connector_t *connector, int key, int defval)
{
  if (connector == nullptr)
    return defval;
  return list_getint(connector, &connector->oh_forced, &connector->force_protocolid, connector->force_vp, key,
                     defval);
}

void connector_foption_add(connector_t *connector, int key, const char *value)
{
  if (connector != nullptr && value != nullptr)
    yrp_option_add(&connector->oh_forced, key, value);
}

void connector_foption_addint(connector_t *connector, int key, int value)
{
  // Goes to the list alone. A forced VP or PROTOCOLID is read from force_vp and force_protocolid,
  // so those are what must be set for these keys.
  if (connector != nullptr)
    yrp_option_addint(&connector->oh_forced, key, value);
}

void connector_foption_delete(connector_t *connector, int key)
{
  if (connector != nullptr)
    yrp_option_delete(&connector->oh_forced, key);
}

/* ---- with an entry ---- */

const char *connector_qeoption_get2(const connector_t *connector, const QE *qe, int key, int *len)
{
  int n = 0;
  const char *v = qe != nullptr ? qe_option_get2(qe, key, &n) : nullptr;
  // Presence is decided by the pointer, not the length, so an option the entry holds as an empty
  // value still hides the connector's default.
  if (v != nullptr) {
    if (len != nullptr)
      *len = n;
    return v;
  }
  return connector_option_get2(connector, key, len);
}

const char *connector_qeoption_get(const connector_t *connector, const QE *qe, int key)
{
  return connector_qeoption_get2(connector, qe, key, nullptr);
}

const char *connector_fqeoption_get2(const connector_t *connector, const QE *qe, int key, int *len)
{
  // If nothing is forced, len has been set to 0 here and the next step writes it again, so the
  // caller sees the length of the value actually returned.
  const char *v = connector_foption_get2(connector, key, len);
  if (v != nullptr)
    return v;
  return connector_qeoption_get2(connector, qe, key, len);
}

const char *connector_fqeoption_get(const connector_t *connector, const QE *qe, int key)
{
  return connector_fqeoption_get2(connector, qe, key, nullptr);
}

int connector_fqeoption_getint(const connector_t *connector, const QE *qe, int key, int defval)
{
  // The marker stands in for the default at each step, which separates "not set" from any ordinary
  // number. With nothing forced, 5 in the entry and 3 as the connector's default, the result is 5.
  // A stored value equal to the marker reads as absent.
  int v = connector_foption_getint(connector, key, CONNECTOR_OPTION_ABSENT);
  if (v != CONNECTOR_OPTION_ABSENT)
    return v;
  if (qe != nullptr) {
    v = qe_option_getint(qe, key, CONNECTOR_OPTION_ABSENT);
    if (v != CONNECTOR_OPTION_ABSENT)
      return v;
  }
  v = connector_option_getint(connector, key, CONNECTOR_OPTION_ABSENT);
  // The caller's default comes in here, after all three sources have reported nothing.
  return v != CONNECTOR_OPTION_ABSENT ? v : defval;
}

int connector_getprotocolid(connector_t *c, QE *qe, int defval)
{
  // A forced "0x40" gives 64 whatever the entry says; an empty forced field leaves the choice to
  // the entry, then to default_protocolid.
  return connector_fqeoption_getint(c, qe, YRP_KEY_PROTOCOLID, defval);
}
