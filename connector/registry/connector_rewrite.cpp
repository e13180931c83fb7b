/*
 * connector_rewrite.cpp - the address rules of a connector, applied to
 * every message twice: on intake by the receiving connector, before the
 * message is checked and routed, and before sending by the outgoing
 * connector, for the PDU being built.
 *
 * Each side runs in one fixed order: forced or default address, prefix
 * removal, prefix requirement, prefix replacements, substitutions; then
 * the checks (the incoming destination pattern, the failing-destination
 * pause, the address access lists) and the sender-address pools; outgoing
 * sources are masqueraded last, incoming destinations unmasqueraded first,
 * so that a peer can reply to a masqueraded sender through a connector
 * with the same key. The first refusal ends the sequence: 8 refuses the
 * destination, 9 the source; pool codes pass through unchanged.
 *
 * The rules are connector settings that change only while instances are
 * parked for a refresh, so they are read without a lock; the logged-in
 * user's forced source is read under the instance's user lock.
 */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <string>

#include "registry.h"
#include "accessuser.h"
#include "acl.h"
#include "scoped.h"
#include "listtype.h"
#include "qstats.h"
#include "queuetype.h"
#include "sat.h"
#include "textrules.h"

namespace {

constexpr int kMatchPairs = 30;

/* Removes the first n bytes. (Emptying goes through vbuf_truncateat,
 * which keeps the buffer's storage.) */
void cut_head(vbuf_t *v, int n)
{
  if (n >= vbuf_length(v))
    vbuf_truncateat(v, v->ptr);
  else if (n > 0)
    vbuf_truncatehead(v, (unsigned)n);
}

void set_text(vbuf_t *v, const char *text, int len)
{
  cut_head(v, vbuf_length(v));
  if (text != nullptr && len > 0)
    vbuf_append2(v, text, len);
}

bool starts_with(const vbuf_t *v, const char *prefix, int plen)
{
  return plen <= vbuf_length(v) && memcmp(vbuf_notnull(v), prefix, (size_t)plen) == 0;
}

struct replace_walk {
  vbuf_t *address;
};

void replace_one(void *item, void *arg)
{
  connector_replace_prefix(static_cast<const replace_t *>(item), static_cast<replace_walk *>(arg)->address);
}

/* A default option of the connector given by key, or NULL. */
const char *default_option(const connector_t *c, int key, int *len)
{
  if (key < 0)
    return nullptr;
  return yrp_oh_get2(&c->oh_default, key, len);
}

/* The masquerading of one address with the connector's key; masq selects
 * the direction. */
void masq_in_place(const connector_t *c, vbuf_t *address, bool masq)
{
  if (c == nullptr || address == nullptr || c->masqkey == nullptr || vbuf_length(address) <= c->prefixlength)
    return;
  vbuf_t out;
  vbuf_init0(&out);
  const char *text = vbuf_notnull(address);
  int len = vbuf_length(address);
  int rc = masq ? qe_domasq(c, text, len, &out) : qe_dounmasq(c, text, len, &out);
  if (rc == 0) {
    CLOG(c, XL_DEBUG, "%s %s %.*s -> %.*s", c->name, masq ? "Masqed" : "Unmasqed", len, text, vbuf_length(&out),
         vbuf_notnull(&out));
    set_text(address, vbuf_notnull(&out), vbuf_length(&out));
  } else {
    CLOG(c, XL_WARNING, "%s Masquerade error %d for address %.*s", c->name, rc, len, text);
  }
  vbuf_freeptr(&out);
}

/* The masquerading step on bytes: the prefix in clear, the rest through
 * func into a buffer of the given room. */
int masq_bytes(const connector_t *c, const char *address, int len, vbuf_t *out, unsigned room,
               int (*func)(const char *, const char *, int, char *, unsigned *))
{
  int prefix = c->prefixlength;
  std::string buf(room, '\0');
  unsigned outlen = room;
  int rc = func(c->masqkey, address + prefix, len - prefix, buf.data(), &outlen);
  if (rc != 0)
    return rc;
  set_text(out, address, prefix);
  vbuf_append2(out, buf.data(), (int)outlen);
  return 0;
}

} // namespace

extern "C" {

/* ---- the common step ---- */

int connector_replace_prefix(const replace_t *entry, vbuf_t *address)
{
  if (entry == nullptr || address == nullptr)
    return 0;
  int oldlen = vbuf_length(&entry->oldstr);
  if (oldlen == 0) {
    vbuf_insertbuf(address, &entry->newstr);
    return 1;
  }
  if (!starts_with(address, vbuf_notnull(&entry->oldstr), oldlen))
    return 0;
  cut_head(address, oldlen);
  vbuf_insertbuf(address, &entry->newstr);
  return 1;
}

void connector_formataddr(connector_t *connector, int msgtype, const char *forced, const char *dflt,
                          vbuf_t *address, int removekey, list_t *replacements, int requirekey,
                          const sublist_t *substitutions)
{
  if (connector == nullptr || address == nullptr)
    return;
  if (forced != nullptr)
    set_text(address, forced, (int)strlen(forced));
  else if (vbuf_length(address) == 0 && dflt != nullptr)
    set_text(address, dflt, (int)strlen(dflt));
  if (vbuf_length(address) == 0)
    return;
  std::string before(vbuf_notnull(address), (size_t)vbuf_length(address));

  // A mail address sent as a text message keeps only its local part; a
  // mail connector sends it whole.
  if (msgtype == YRP_MSGTYPE_EMAIL && connector->default_msgtype == YRP_MSGTYPE_NORMAL &&
      connector->protocol != PROTOCOL_SMTP) {
    const char *at = static_cast<const char *>(memchr(vbuf_notnull(address), '@', (size_t)vbuf_length(address)));
    if (at != nullptr)
      vbuf_truncateat(address, at);
  }
  int len = 0;
  const char *remove = default_option(connector, removekey, &len);
  if (remove != nullptr && len > 0 && starts_with(address, remove, len))
    cut_head(address, len);
  const char *require = default_option(connector, requirekey, &len);
  if (require != nullptr && len > 0 && !starts_with(address, require, len))
    vbuf_insert2(address, require, len);
  if (replacements != nullptr) {
    replace_walk walk{address};
    list_foreach(replacements, replace_one, &walk);
  }
  if (substitutions != nullptr) {
    vbuf_t out;
    vbuf_init0(&out);
    if (sublist_exec(substitutions, vbuf_tostring(address), &out) > 0)
      set_text(address, vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
  }
  if (before.size() != (size_t)vbuf_length(address) ||
      memcmp(before.data(), vbuf_notnull(address), before.size()) != 0)
    CLOG(connector, XL_DEBUG, "%s Rewrote `%s' -> `%s'", connector->name, before.c_str(), vbuf_notnull(address));
}

/* ---- checks ---- */

int connector_check_address(connectorchild_t *cc, const char *address, int kind)
{
  if (security_docheck(cc, address, kind) == 1)
    return 0;
  std::string reason = address != nullptr ? address : "";
  {
    mutex_guard hold(cc != nullptr ? cc->userlock : nullptr);
    if (cc != nullptr && cc->remoteip != nullptr && cc->remoteip[0] != '\0') {
      reason += ' ';
      reason += cc->remoteip;
    }
  }
  connector_log(XL_WARNING, CONNECTOR_EVENT_REJECT, cc, logdata_create2(0, 3, reason.c_str()));
  return -1;
}

/* ---- intake ---- */

int connector_formatsource(connectorchild_t *cc, vbuf_t *source, int msgtype, int *forced)
{
  connector_t *c = cc->connector;
  // The user's forced source is copied under the lock: the user may log
  // out on another thread while the rules run.
  std::string userforced;
  bool have_userforced = false;
  {
    mutex_guard hold(cc->userlock);
    if (cc->au != nullptr && cc->au->forcesourceaddr != nullptr && cc->au->forcesourceaddr[0] != '\0') {
      userforced = cc->au->forcesourceaddr;
      have_userforced = true;
    }
  }
  const char *force = have_userforced ? userforced.c_str() : c->addressinfo[ADDR_FORCED][ADDR_SOURCE][ADDR_IN].address;
  if (forced != nullptr)
    *forced = force != nullptr && force[0] != '\0' ? 1 : 0;
  connector_formataddr(c, msgtype, force, c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_IN].address, source, -1,
                       c->replacements_source_in, -1, c->regexp_sourceaddr_in);
  {
    mutex_guard hold(cc->userlock);
    if (cc->au != nullptr)
      au_validate_source(cc->au, source);
  }
  if (connector_check_address(cc, vbuf_tostring(source), 0) != 0)
    return INTAKE_SOURCE_REFUSED;
  return 0;
}

int connector_formatdest(connectorchild_t *cc, vbuf_t *dest, int msgtype)
{
  connector_t *c = cc->connector;
  qe_unmasq(c, dest);
  connector_formataddr(c, msgtype, c->addressinfo[ADDR_FORCED][ADDR_DEST][ADDR_IN].address, nullptr, dest, -1,
                       c->replacements_in, -1, c->regexp_destaddr_in);
  if (c->valid_destaddr_in != nullptr) {
    pcre2_match_data *md = pcre2_match_data_create(kMatchPairs, nullptr);
    int rc = pcre2_match(c->valid_destaddr_in, reinterpret_cast<PCRE2_SPTR>(vbuf_notnull(dest)),
                         (PCRE2_SIZE)vbuf_length(dest), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    CCLOG(cc, XL_DEBUG2, "pcre2_match returned %d for `%s'", rc, vbuf_notnull(dest));
    if (rc < 0)
      return INTAKE_DEST_REFUSED;
  }
  if (msgtype == YRP_MSGTYPE_QUERY || msgtype == YRP_MSGTYPE_DELETE || vbuf_length(dest) > 0) {
    if (failure_blocked(vbuf_notnull(dest)))
      return INTAKE_DEST_REFUSED;
    if (connector_check_address(cc, vbuf_tostring(dest), 1) != 0)
      return INTAKE_DEST_REFUSED;
    return 0;
  }
  return INTAKE_DEST_REFUSED;
}

int connector_setformattedaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest)
{
  int rc = sat_restore(cc, qe, 1, source, dest);
  if (rc != 0)
    return rc;
  rc = sat_create(cc, qe, 1, source, dest);
  if (rc != 0)
    return rc;
  qe_option_delete(qe, YRP_KEY_SOURCEADDR);
  if (vbuf_length(source) > 0)
    qe_option_add2(qe, YRP_KEY_SOURCEADDR, vbuf_notnull(source), vbuf_length(source));
  qe_option_delete(qe, YRP_KEY_DESTADDR);
  if (vbuf_length(dest) > 0)
    qe_option_add2(qe, YRP_KEY_DESTADDR, vbuf_notnull(dest), vbuf_length(dest));
  CCLOG(cc, XL_DEBUG, "saving source `%s' dest `%s'", vbuf_notnull(source), vbuf_notnull(dest));
  return 0;
}

int connector_setaddresses(connectorchild_t *cc, QE *qe, const char *source, const char *dest, int *forced)
{
  if (forced != nullptr)
    *forced = 0;
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr)
    return INTAKE_DEST_REFUSED;
  vbuf_t src, dst;
  vbuf_init0(&src);
  vbuf_init0(&dst);
  if (source != nullptr && source[0] != '\0') {
    vbuf_append(&src, source);
    qe_option_replace(qe, YRP_KEY_ORIGSOURCEADDR, source);
  }
  if (dest != nullptr && dest[0] != '\0') {
    vbuf_append(&dst, dest);
    qe_option_replace(qe, YRP_KEY_ORIGDESTADDR, dest);
  }
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  int rc = connector_formatsource(cc, &src, msgtype, forced);
  if (rc == 0)
    rc = connector_formatdest(cc, &dst, msgtype);
  if (rc == 0)
    rc = connector_setformattedaddresses(cc, qe, &src, &dst);
  vbuf_freeptr(&src);
  vbuf_freeptr(&dst);
  return rc;
}

/* ---- sending ---- */

int connector_getaddresses(connectorchild_t *cc, QE *qe, vbuf_t *source, vbuf_t *dest)
{
  if (cc == nullptr || cc->connector == nullptr || qe == nullptr || dest == nullptr)
    return INTAKE_DEST_REFUSED;
  connector_t *c = cc->connector;
  int len = 0;
  const char *text = nullptr;
  if (source != nullptr) {
    text = qe_option_get2(qe, YRP_KEY_SOURCEADDR, &len);
    set_text(source, text, text != nullptr ? len : 0);
  }
  text = c->protocol == PROTOCOL_PAP ? qe_option_get2(qe, YRP_KEY_MMSDESTADDR, &len) : nullptr;
  if (text == nullptr)
    text = qe_option_get2(qe, YRP_KEY_DESTADDR, &len);
  set_text(dest, text, text != nullptr ? len : 0);
  CCLOG(cc, XL_DEBUG, "preparing source `%s' dest `%s'", source != nullptr ? vbuf_notnull(source) : "",
        vbuf_notnull(dest));

  if (source != nullptr) {
    sat_restore(cc, qe, 0, source, dest);
    int rc = sat_create(cc, qe, 0, source, dest);
    if (rc != 0)
      return rc;
  }
  int msgtype = qe_option_getint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_NORMAL);
  connector_formataddr(c, msgtype, c->addressinfo[ADDR_FORCED][ADDR_DEST][ADDR_OUT].address, nullptr, dest,
                       YRP_KEY_REMOVEPREFIX, c->replacements, YRP_KEY_REQUIREPREFIX, c->regexp_destaddr);
  if (vbuf_length(dest) == 0) {
    bool may_be_empty = (msgtype == YRP_MSGTYPE_NORMAL && qe_option_getint(qe, YRP_KEY_MSGSUBTYPE, 0) == 131) ||
                        msgtype == YRP_MSGTYPE_QUERY || msgtype == YRP_MSGTYPE_DELETE ||
                        msgtype == YRP_MSGTYPE_MODIFY || msgtype == YRP_MSGTYPE_LOGIN;
    if (!may_be_empty)
      return INTAKE_DEST_REFUSED;
  }
  if (connector_check_address(cc, vbuf_tostring(dest), 1) != 0)
    return INTAKE_DEST_REFUSED;
  if (source == nullptr)
    return 0;
  connector_formataddr(c, msgtype, c->addressinfo[ADDR_FORCED][ADDR_SOURCE][ADDR_OUT].address,
                       c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_OUT].address, source,
                       YRP_KEY_REMOVEPREFIX_SOURCEADDR, c->replacements_source, YRP_KEY_REQUIREPREFIX_SOURCEADDR,
                       c->regexp_sourceaddr);
  if (connector_check_address(cc, vbuf_tostring(source), 0) != 0)
    return INTAKE_SOURCE_REFUSED;
  qe_masq(c, source);
  return 0;
}

/* ---- masquerading ---- */

int qe_domasq(const connector_t *connector, const char *address, int len, vbuf_t *out)
{
  if (connector == nullptr || connector->masqkey == nullptr || address == nullptr || out == nullptr ||
      len <= connector->prefixlength)
    return -1;
  int rest = len - connector->prefixlength;
  unsigned room = (unsigned)(connector->prefixlength + 10 * ((rest - 1) / 9 + 1) + 2);
  return masq_bytes(connector, address, len, out, room, masquerade);
}

int qe_dounmasq(const connector_t *connector, const char *address, int len, vbuf_t *out)
{
  if (connector == nullptr || connector->masqkey == nullptr || address == nullptr || out == nullptr ||
      len <= connector->prefixlength)
    return -1;
  int rest = len - connector->prefixlength;
  int blocks = rest >= 2 ? (rest - 2) / 10 : 0;
  unsigned room = (unsigned)(connector->prefixlength + 9 * blocks + 20);
  return masq_bytes(connector, address, len, out, room, demasquerade);
}

void qe_masq(const connector_t *connector, vbuf_t *address)
{
  masq_in_place(connector, address, true);
}

void qe_unmasq(const connector_t *connector, vbuf_t *address)
{
  masq_in_place(connector, address, false);
}

} // extern "C"
