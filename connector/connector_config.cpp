/*
 * connector_config.cpp - the configuration pass: CONNECTOR sections into
 * connector records, at start-up and again on every refresh and reload.
 *
 * A connector is created the first time its section is read and re-read
 * in place by name afterwards; its protocol, sub-protocol and direction
 * are fixed at creation. A section that fails removes a new connector
 * (it never existed) and leaves an existing one with what was read before
 * the failing key and the defaults of the rest. In test mode (quzd
 * --verify) doubtful settings that are otherwise only logged make the
 * pass fail.
 *
 * The flag words are built in the pass state and published under
 * `flaglock` when the section is done, so that threads reading them see
 * either the old or the new words, never a half-read section, and no
 * lock is held while the pass calls out to users, plugins or TLS.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "connector.h"
#include "connector_private.h"
#include "accessuser.h"
#include "acl.h"
#include "errorfilter.h"
#include "logrotate.h"
#include "queues.h"
#include "refresh.h"
#include "ucp.h"
#include "url.h"
#include "xssl.h"
#include "xstring.h"
#include "xtime.h"

#include <initializer_list>

// Owned by this file: read_globals frees the old string and stores a fresh copy on each pass, or
// null when the key is empty, so a pointer taken before a pass must not be used after it.
char *routedlr = nullptr;
// Held as 0 or 1; read_logging uses it as the default of a section's own CONNECTORLOGDB.
int connectorlogdb = 0;

namespace {

// Falls back to "?" so that the log formats get a string even for a key without a name.
const char *keyname(int key)
{
  const char *name = dynconf3_get_keyname((conf_name_t)key);
  return name != nullptr ? name : "?";
}

/* ---- reading section values ---- */

bool section_found(conf_section_t *s, int key)
{
  // The value is thrown away; the call is made for the presence mark it sets in `found`.
  int found = 0;
  dynconf3_section_get_long_value_or_empty(s, (conf_name_t)key, 0, &found);
  return found != 0;
}

// The key's text and whether it was present; *out is emptied first.
bool section_text(conf_section_t *s, int key, vbuf_t **out)
{
  // Callers that pass cr->vbuf all share one scratch buffer, so the text lasts until the next read
  // into it. Copy it, or read into a buffer of your own, when two values are needed at once.
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, (conf_name_t)key, out, &found);
  return found != 0;
}

long section_long(conf_section_t *s, int key, long defval)
{
  return dynconf3_section_get_long_value(s, (conf_name_t)key, defval);
}

/* ---- the pass state ---- */

void creation_init(creation_t *cr, const dynconf3_t *dc3, int update, int test)
{
  memset(cr, 0, sizeof *cr);
  cr->update = update;
  cr->test = test;
  cr->now = xgetsecs2(__func__);
  // The configuration is borrowed, not copied: it has to outlive the pass state, and
  // creation_destroy leaves it alone.
  cr->dc3 = dc3;
  vbuf_init0(&cr->smpptz);
  vbuf_init0(&cr->logdb_events);
  vbuf_init0(&cr->ucp_merr_to_mers_map);
  vbuf_init0(&cr->ssl_keyfile);
  vbuf_init0(&cr->ssl_password);
  cr->vbuf = vbuf_create(64, 0);
}

// Counterpart of creation_init. It releases the buffers the pass owns; cr->connector is not
// touched, since a connector that survives its section belongs to the `connectors` list.
void creation_destroy(creation_t *cr)
{
  vbuf_freeptr(&cr->smpptz);
  vbuf_freeptr(&cr->logdb_events);
  vbuf_freeptr(&cr->ucp_merr_to_mers_map);
  vbuf_freeptr(&cr->ssl_keyfile);
  vbuf_freeptr(&cr->ssl_password);
  vbuf_destroy(cr->vbuf);
}

// The global values the sections default to.
void read_globals(creation_t *cr)
{
  // The getters take a non-const pointer while the pass state keeps a const one, hence the cast.
  auto *dc3 = const_cast<dynconf3_t *>(cr->dc3);
  vbuf_t *v = cr->vbuf;
  dynconf3_get_string_value(dc3, CONF_ROUTEDLR, &v);
  kjo_free(routedlr);
  routedlr = vbuf_length(v) > 0 ? xstrdup(vbuf_tostring(v)) : nullptr;
  connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
  // The getter wants the address of a buffer pointer, so `dest` is pointed at each embedded buffer
  // in turn.
  vbuf_t *dest = &cr->logdb_events;
  dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &dest);
  dest = &cr->smpptz;
  dynconf3_get_string_value(dc3, CONF_SMPPTZ, &dest);
  dest = &cr->ucp_merr_to_mers_map;
  dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &dest);
  cr->pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
  cr->pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
  // Kept as the raw number, unlike pdulog above: any nonzero value turns this on, -1 included,
  // while pdulog needs a value above 0.
  cr->disable_messagebody = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEBODY, 0);
  if (cr->disable_messagebody)
    xlog(XF_GENERAL + XL_DEBUG, "%s: disabling db logging of messagebody\n", __func__);
  cr->disable_messageoption = (int)dynconf3_get_long_value(dc3, CONF_DISABLE_MESSAGEOPTION, 0);
  if (cr->disable_messageoption)
    xlog(XF_GENERAL + XL_DEBUG, "%s: disabling db logging of messageoption\n", __func__);
  dest = &cr->ssl_keyfile;
  dynconf3_get_string_value(dc3, CONF_SSL_KEYFILE, &dest);
  dest = &cr->ssl_password;
  dynconf3_get_string_value(dc3, CONF_SSL_PASSWORD, &dest);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", __func__,
       routedlr != nullptr ? routedlr : "", connectorlogdb ? "yes" : "no");
}

/* ---- the steps of one section ---- */

// Resets the configured state: flag words to their defaults (keeping the
// operator's marks and the choices fixed at creation) and every scalar to
// its default, then frees everything read from the section before.
void reset_connector(creation_t *cr)
{
  // The new words are built in cr->flags from a snapshot of the old ones. The scalars below are
  // written straight into the connector, so they change before publish_flags runs.
  connector_t *c = cr->connector;
  int old[3];
  connector_get_all_flags(c, old);
  cr->flags[0] = CONNF_NOBINARYMAPPING | CONNF_NOUCS2MAPPING | (old[0] & CONNF_HOLD);
  // Of the old second word just CONNF2_FORCED_CLOSED is carried over. That drops the CONNF2_GONE
  // mark which connector_reset_instances set at the start of the pass.
  cr->flags[1] = CONNF2_SOURCEADDR_IN_DLR | (old[1] & CONNF2_FORCED_CLOSED);
  // The SMTP TLS choices must survive because connector_createone derives wantssl and c->tls from
  // them again on every pass.
  cr->flags[2] = CONNF3_GSMNOSCA_IN | (old[2] & (CONNF3_CSM | CONNF3_SMTP_TLS | CONNF3_SMTP_STARTTLS));
  c->billing_prefix = 128;
  c->default_msgtype = 1;
  c->dlrminmatchlength = 0;
  c->dlr_idstrip = 0;
  c->dlr_expires_status = 0;
  c->dlr_text_format = 0;
  c->error_limit_interval = 0;
  c->error_limit_maxcount = 0;
  timerclear(&c->holduntil);
  c->idletimeout = 10;
  c->keepalive = 0;
  c->longmode = LONGMODE_TRUNCATE;
  c->longmessage = 4;
  // -1 means not set yet. If nothing sets it, connector_createone works it out from longmessage
  // and messagelength at the end, 4 * 160 = 640 with the defaults here.
  c->maxmessagelength = -1;
  c->messagelength = 160;
  c->messages_per_request = 1;
  c->mode = 3;
  c->modem_bps = 9600;
  c->opsmaxexpired = 0;
  // The two window counters are kept equal; check_window writes them together.
  c->opsmaxoutstanding = 1;
  c->opsmaxpending = 1;
  c->opsmaxpersession = -1;
  c->opsentexpires = 30;
  c->prefixlength = 0;
  c->refreshat = cr->now;
  c->ucp_default_nt = 0;
  c->default_vp = CONNECTOR_OPTION_ABSENT;
  c->force_vp = CONNECTOR_OPTION_ABSENT;
  c->max_vp = -1;
  c->smscop = 1;
  c->smpp_ussd_service_op = -1;
  c->esmclass_clearmask = 0;
  c->maxqueuesize = -1;
  c->maxqueuesize_soft = -1;
  // INT_MIN marks a charcode as not set. Valid codes are zero or more, so it cannot be taken for
  // one.
  c->force_charcode = INT_MIN;
  c->default_charcode_text_in = INT_MIN;
  c->default_charcode_text_in_soft = INT_MIN;
  c->default_charcode_text_out = INT_MIN;
  c->replace_if_present = -1;
  c->smpp_key_for_mnc = 0;
  c->smpp_key_for_mcc = 0;
  c->smpp_key_for_mncmcc = 0;
  c->smpp_key_for_msc = 0;
  c->smpp_key_for_imsi = 0;
  c->routelist = nullptr;
  c->redirect_routelist = nullptr;
  c->tls = 0;
  c->interfaceversion = 0;
  c->force_dcs = -1;
  c->force_dcs_text = -1;
  c->logdb_mask = 0;
  connector_clear(c, 0);
}

// Log levels and the connector's own rotation.
int read_logging(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // The lock covers the reading of the two global levels that serve as defaults.
  log_lock(__func__);
  int level = (int)section_long(s, CONF_CONNECTOR_LOGLEVEL, cc_loglevel);
  int dlrlevel = (int)section_long(s, CONF_CONNECTOR_DLR_LOGLEVEL, dlr_loglevel);
  // Atomic stores let a thread read a level without the lock and still get a whole value. Relaxed
  // order is enough because no other data depends on it.
  __atomic_store_n(&c->loglevel, level, __ATOMIC_RELAXED);
  __atomic_store_n(&c->dlr_loglevel, dlrlevel, __ATOMIC_RELAXED);
  log_unlock(__func__);

  // Cleared before the key is looked up, so that a section which has dropped ROTATELOGS also loses
  // its old rotation.
  memset(&c->rotate_params, 0, sizeof c->rotate_params);
  vbuf_t *v = cr->vbuf;
  // log_parse_rotate_values reports bad syntax with 0, the reverse of the read_ and check_ steps
  // here. The parameters are then cleared again, since the parser may have filled some of them.
  if (section_text(s, CONF_CONNECTOR_ROTATELOGS, &v) && vbuf_length(v) > 0 &&
      log_parse_rotate_values("ROTATELOGS", v, &c->rotate_params) == 0) {
    CLOG(c, XL_ERROR, "connector %s ROTATELOGS invalid syntax `%s'", c->name, vbuf_tostring(v));
    memset(&c->rotate_params, 0, sizeof c->rotate_params);
    creation_fail_in_test(cr);
  }

  // A mask of -1 has every bit set and so selects all events. A non-empty event list further down
  // replaces it, even when CONNECTORLOGDB is 0.
  if (section_long(s, CONF_CONNECTOR_CONNECTORLOGDB, connectorlogdb) != 0)
    c->logdb_mask = -1;
  if (section_long(s, CONF_CONNECTOR_LOG_NAMES, connector_log_names) != 0)
    cr->flags[2] |= CONNF3_LOG_NAMES;
  // The global list is used when the section lacks the key. A key that is found but empty keeps
  // the global list out, and the mask chosen by CONNECTORLOGDB stands.
  if (!section_text(s, CONF_CONNECTOR_LOGDB_EVENTS, &v)) {
    vbuf_init(v);
    vbuf_appendbuf(v, &cr->logdb_events);
  }
  if (vbuf_length(v) > 0) {
    c->logdb_mask = connector_parse_logdb_events(vbuf_tostring(v));
    if (c->logdb_mask == 0) {
      CLOG(c, XL_ERROR, "connector %s has unknown LOGDB_EVENTS %s, default to ALL", c->name, vbuf_tostring(v));
      creation_fail_in_test(cr);
      c->logdb_mask = -1;
    } else
      CLOG(c, XL_DEBUG, "connector %s uses LOGDB_EVENTS mask 0x%08x", c->name, (unsigned)c->logdb_mask);
  }
  // `failed` can be set here by creation_fail_in_test alone, so outside test mode bad logging
  // values do not stop the section.
  return cr->failed ? -1 : 0;
}

// INSTANCES, and for a new connector its protocol and direction.
int read_identity(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // Replaces the 0 that connector_reset_instances left. check_modem may lower the value later, so
  // it has to run after this.
  c->instances = (int)section_long(s, CONF_CONNECTOR_INSTANCES, 0);
  if (cr->isnew) {
    if (connector_setprotocol(s, cr) != 0 || connector_settype(s, cr) != 0)
      return -1;
    return 0;
  }
  // For an existing connector the protocol is not set again. HTTPS is held as PROTOCOL_HTTP plus
  // the wish for TLS, so that wish has to be taken from the text on each pass.
  vbuf_t *v = cr->vbuf;
  if (c->protocol == PROTOCOL_HTTP && section_text(s, CONF_CONNECTOR_PROTOCOL, &v) &&
      vbuf_strcmp(v, "HTTPS") == 0)
    cr->wantssl = 1;
  return 0;
}

// The endpoint. An existing incoming connector keeps its address and its
// listener.
int read_endpoint(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // Defaults first, so that the keys read after this call can override them.
  connector_protocol_defaults(cr);
  connector_set_flag2(s, cr, CONF_CONNECTOR_DSN, CONN_OUT_ONLY, PROTO(PROTOCOL_SMTP), &cr->flags[0], CONNF_DSN);
  // connector_setaddress may also raise wantssl, which is why read_tls runs after this step.
  if (cr->isnew || c->type != CONNECTOR_TYPE_INCOMING) {
    if (connector_setaddress(s, cr, &cr->wantssl) != 0)
      return -1;
  } else
    connector_keep_endpoint(cr);
  if (c->type == CONNECTOR_TYPE_INCOMING && c->full_url != nullptr && geteuid() != 0) {
    // A port that is missing or cannot be read comes out as 0 and is passed over. Port 80 gets the
    // warning, port 1024 does not. It stays a warning: the section goes on.
    int port = vbuf_atoi(&c->full_url->port, 0);
    if (port > 0 && port < 1024)
      CLOG(c, XL_WARNING, "Only super-user can bind to ports < 1024, connector %s", c->name);
  }
  return 0;
}

// TLS: the wish of the section and the key material.
int read_tls(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  // Accepts ALLOW or 1, and FORCE or 2. Anything else, 0 included, fails the section in every
  // mode, so a section that wants no TLS leaves the key out.
  if (section_found(s, CONF_CONNECTOR_TLS) &&
      connector_valid_option(cr, CONF_CONNECTOR_TLS, 0, PROTO(PROTOCOL_SMTP))) {
    section_text(s, CONF_CONNECTOR_TLS, &v);
    const char *t = vbuf_tostring(v);
    char *end = nullptr;
    long n = strtol(t, &end, 0);
    // The whole text must be a number: the first test rejects empty text, the second rejects a
    // tail, as in `2x'.
    bool number = end != t && *end == '\0';
    if (strcmp(t, "ALLOW") == 0 || (number && n == 1))
      c->tls = 1;
    else if (strcmp(t, "FORCE") == 0 || (number && n == 2))
      c->tls = 2;
    else {
      CLOG(c, XL_ERROR, "%s TLS type `%s' invalid", c->name, t);
      return -1;
    }
    cr->wantssl = 1;
  }
  // This key can add the wish for TLS but not withdraw it: SSL=0 leaves a wantssl raised earlier
  // as it is.
  if (section_long(s, CONF_CONNECTOR_SSL, 0) > 0)
    cr->wantssl = 1;

  // Three separate buffers, because all three texts are needed together for ssl_init and cr->vbuf
  // holds one at a time. They are released at the end of the function, so errors after this point
  // set rc instead of returning.
  vbuf_t keyfile, password, cafile;
  vbuf_init0(&keyfile);
  vbuf_init0(&password);
  vbuf_init0(&cafile);
  vbuf_t *p = &keyfile;
  bool has_keyfile = section_text(s, CONF_CONNECTOR_SSL_KEYFILE, &p) && vbuf_length(&keyfile) > 0;
  p = &password;
  // The global password steps in when the key is absent; a key that is present but empty gives an
  // empty password. The key file differs: an empty SSL_KEYFILE also falls back to the global one,
  // provided TLS is wanted.
  if (!section_text(s, CONF_CONNECTOR_SSL_PASSWORD, &p))
    vbuf_appendbuf(&password, &cr->ssl_password);
  p = &cafile;
  section_text(s, CONF_CONNECTOR_SSL_CAFILE, &p);
  // The key password is never written to a log; only whether one is set.
  CLOG(c, XL_DEBUG2, "using keyfile `%s' and password %s", vbuf_notnull(&keyfile),
       vbuf_length(&password) > 0 ? "(set)" : "(none)");

  int rc = 0;
  // A key file of the section's own is enough to set up TLS, even if no other key asked for it.
  if (cr->wantssl || has_keyfile) {
    if (!has_keyfile) {
      vbuf_appendbuf(&keyfile, &cr->ssl_keyfile);
      has_keyfile = vbuf_length(&keyfile) > 0;
    }
    // A TLS server has to present a certificate, so an incoming connector cannot do without key
    // material. An outgoing one may.
    if (c->type == CONNECTOR_TYPE_INCOMING && !has_keyfile) {
      CLOG(c, XL_ERROR, "%s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE", c->name);
      rc = -1;
    } else {
      // The minimum protocol comes from the section, then from the global key, then 0.
      long minproto = section_long(s, CONF_CONNECTOR_SSL_MIN_PROTO,
                                   dynconf3_get_long_value(const_cast<dynconf3_t *>(cr->dc3), CONF_SSL_MIN_PROTO, 0));
      c->sslinfo = ssl_init(vbuf_nonempty_string(&keyfile), vbuf_nonempty_string(&password),
                            vbuf_nonempty_string(&cafile), (int)minproto);
      if (c->sslinfo == nullptr) {
        CLOG(c, XL_ERROR, "SSL configuration was not ok, skipping %s", c->name);
        rc = -1;
      }
    }
  }
  vbuf_freeptr(&keyfile);
  vbuf_freeptr(&password);
  vbuf_freeptr(&cafile);
  return rc;
}

/* ---- the checks among the other keys (in the order they are made) ---- */

int check_interfaceversion(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  // A refused key returns 0 like an absent one, so the section carries on. connector_valid_option
  // has already logged it and marked the pass when testing.
  if (!section_found(s, CONF_CONNECTOR_INTERFACEVERSION) ||
      !connector_valid_option(cr, CONF_CONNECTOR_INTERFACEVERSION, 0, PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_MM7)))
    return 0;
  section_text(s, CONF_CONNECTOR_INTERFACEVERSION, &v);
  // MM7 keeps the version as text; SMPP needs it as a number for the comparison below.
  if (c->protocol == PROTOCOL_MM7) {
    kjo_free(c->interfaceversion_str);
    c->interfaceversion_str = xstrdup(vbuf_tostring(v));
    return 0;
  }
  const char *t = vbuf_tostring(v);
  char *end = nullptr;
  long n = strtol(t, &end, 0);
  if (end == t || *end != '\0') {
    CLOG(c, XL_ERROR, "%s INTERFACEVERSION value should be `33', `34' or `50' (without the quotes)", c->name);
    return -1;
  }
  c->interfaceversion = (int)n;
  cr->flags[1] |= CONNF2_INTERFACEVERSION;
  // Versions up to 33 switch on hexadecimal message ids: 33 sets both bits, 34 and 50 leave them
  // alone.
  if (n <= 33) {
    cr->flags[0] |= CONNF_HEXID;
    cr->flags[1] |= CONNF2_HEXID_SET;
  }
  return 0;
}

// A modem is one serial line, so INSTANCES=5 becomes 1. INITSTRING without a modem is logged and
// otherwise ignored, except in test mode, where it fails the section.
int check_modem(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  if (c->modem != nullptr) {
    c->conntype = CONNTYPE_SERIAL;
    if (c->instances > 1)
      c->instances = 1;
  } else if (section_found(s, CONF_CONNECTOR_INITSTRING)) {
    CLOG(c, XL_ERROR, "%s INITSTRING only supported for MODEM connectors", c->name);
    creation_fail_in_test(cr);
  }
  return cr->failed ? -1 : 0;
}

// The users of an incoming connector: a users file or a database profile.
int check_users(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  if (c->type != CONNECTOR_TYPE_INCOMING)
    return 0;
  // The _FORCE keys are read after the plain ones and each switches the other source off.
  // USERS_FORCE therefore beats USERDB, and USERDB_FORCE, being last, beats all three others.
  vbuf_t users, userdb;
  vbuf_init0(&users);
  vbuf_init0(&userdb);
  vbuf_t *p = &users;
  bool has_users = section_text(s, CONF_CONNECTOR_USERS, &p) && vbuf_length(&users) > 0;
  p = &userdb;
  bool has_userdb = section_text(s, CONF_CONNECTOR_USERDB, &p) && vbuf_length(&userdb) > 0;
  vbuf_t *force = vbuf_create(32, 0);
  bool userdb_force = false;
  if (section_text(s, CONF_CONNECTOR_USERS_FORCE, &force) && vbuf_length(force) > 0) {
    vbuf_init(&users);
    vbuf_appendbuf(&users, force);
    has_users = true;
    has_userdb = false;
  }
  if (section_text(s, CONF_CONNECTOR_USERDB_FORCE, &force) && vbuf_length(force) > 0) {
    vbuf_init(&userdb);
    vbuf_appendbuf(&userdb, force);
    has_userdb = true;
    has_users = false;
    userdb_force = true;
  }
  vbuf_destroy(force);
  int rc = 0;
  // Both can still be set here when neither _FORCE key was given. That conflict fails the section
  // in every mode, since nothing says which source should win.
  if (!userdb_force && has_users && has_userdb) {
    CLOG(c, XL_ERROR, "Can't use both USERS and USERDB in connector <%s>", c->name);
    rc = -1;
  } else if (has_users) {
    // Errors in the users file are logged, but they fail the section in test mode alone.
    if (accessuser_load(c, vbuf_tostring(&users)) != 0) {
      CLOG(c, XL_ERROR, "Errors when loading the users file %s for connector %s", vbuf_tostring(&users), c->name);
      creation_fail_in_test(cr);
      rc = cr->failed ? -1 : 0;
    }
    cr->users_loaded = 1;
  } else if (has_userdb) {
    connector_set_userdb(c, vbuf_tostring(&userdb));
    cr->users_loaded = 1;
  }
  vbuf_freeptr(&users);
  vbuf_freeptr(&userdb);
  return rc;
}

// The obsolete keys are read first so that WINDOWSIZE, read last, wins when several are given.
// Each of them sets both window counters to the same value.
int check_window(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  int windowed = PROTO(PROTOCOL_UCP) | PROTO(PROTOCOL_CIMD2) | PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_OIS);
  bool windowed_protocol = (windowed & PROTO(c->protocol)) != 0;
  int value = 0;
  if (connector_set_int2(s, cr, CONF_CONNECTOR_OPS_MAXPENDING, 0, windowed, &value)) {
    c->opsmaxpending = c->opsmaxoutstanding = value;
    CLOG(c, XL_WARNING, "%s OPS_MAXPENDING is obsolete. Please use WINDOWSIZE instead.", c->name);
  }
  if (connector_set_int2(s, cr, CONF_CONNECTOR_OPS_MAXOUTSTANDING, 0, windowed, &value)) {
    c->opsmaxpending = c->opsmaxoutstanding = value;
    CLOG(c, XL_WARNING, "%s OPS_MAXOUTSTANDING is obsolete. Please use WINDOWSIZE instead.", c->name);
  }
  vbuf_t *v = cr->vbuf;
  if (!section_text(s, CONF_CONNECTOR_WINDOWSIZE, &v))
    return 0;
  const char *t = vbuf_tostring(v);
  // `auto' sets a flag and leaves the counters as they are, at 1 unless something read earlier
  // changed them.
  if (strcmp(t, "auto") == 0) {
    if (windowed_protocol)
      cr->flags[1] |= CONNF2_AUTO_WINDOW;
    else {
      CLOG(c, XL_DEBUG, "%s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP", c->name);
      creation_fail_in_test(cr);
    }
    return cr->failed ? -1 : 0;
  }
  char *end = nullptr;
  long n = strtol(t, &end, 10);
  if (end == t) {
    CLOG(c, XL_WARNING, "Connector %s has non-numeric parameter `%s': `%s'", c->name, "WINDOWSIZE", t);
    creation_fail_in_test(cr);
    return cr->failed ? -1 : 0;
  }
  if (!windowed_protocol) {
    CLOG(c, XL_WARNING, "%s WINDOWSIZE can only be used with CIMD2, OIS, SMPP and UCP", c->name);
    creation_fail_in_test(cr);
    return cr->failed ? -1 : 0;
  }
  // UCP operations carry a two-digit reference number, which bounds how many can be open at once.
  // WINDOWSIZE=150 becomes 99 in normal running and fails the section in test mode.
  if (c->protocol == PROTOCOL_UCP && n > 99) {
    CLOG(c, XL_WARNING, "%s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.", c->name);
    creation_fail_in_test(cr);
    n = 99;
  }
  c->opsmaxpending = c->opsmaxoutstanding = (int)n;
  return cr->failed ? -1 : 0;
}

// Clamps the number of parts to 1..255: 0 becomes 1 and 300 becomes 255. The part count of a
// concatenated short message is a single octet. The result also feeds the default maxmessagelength
// in connector_createone.
int check_longmessage(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  long n = section_long(s, CONF_CONNECTOR_LONGMESSAGE, 4);
  if (n < 1)
    n = 1;
  if (n > 255) {
    CLOG(c, XL_DEBUG, "Value %ld for LONGMESSAGE on connector %s too large, set to 255.", n, c->name);
    n = 255;
  }
  c->longmessage = (int)n;
  return 0;
}

// The modes combine as bits: TX is 1, RX is 2 and TRX is 3, both together. An absent key keeps the
// default from reset_connector; an unknown word fails the section in every mode.
int check_modes(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  if (section_text(s, CONF_CONNECTOR_LONGMODE, &v)) {
    if (vbuf_strcmp(v, "TRUNCATE") == 0)
      c->longmode = LONGMODE_TRUNCATE;
    else if (vbuf_strcmp(v, "REJECT") == 0)
      c->longmode = LONGMODE_REJECT;
    else {
      CLOG(c, XL_WARNING, "Unrecognized LONGMODE setting `%s' on connector %s", vbuf_tostring(v), c->name);
      return -1;
    }
  }
  if (section_text(s, CONF_CONNECTOR_MODE, &v)) {
    if (vbuf_strcmp(v, "TRX") == 0)
      c->mode = 3;
    else if (vbuf_strcmp(v, "TX") == 0)
      c->mode = 1;
    else if (vbuf_strcmp(v, "RX") == 0)
      c->mode = 2;
    else {
      CLOG(c, XL_WARNING, "Unrecognized MODE setting `%s' on connector %s", vbuf_tostring(v), c->name);
      return -1;
    }
  }
  return 0;
}

// IDLETIMEOUT must exceed KEEPALIVE, or the idle check would close a
// session that the keep-alives hold open.
int check_idletimeout(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // The current field values serve as defaults, so what was set before this step, such as the 300
  // seconds for SMTP with CONNF_MX, holds unless the section has the key.
  c->keepalive = (int)section_long(s, CONF_CONNECTOR_KEEPALIVE, c->keepalive);
  c->idletimeout = (int)section_long(s, CONF_CONNECTOR_IDLETIMEOUT, c->idletimeout);
  // An idletimeout of 0 or less skips the check. With KEEPALIVE=60 and the default idletimeout of
  // 10, the test 60 >= 10 holds and idletimeout becomes 70. Equal values are raised too.
  if (c->idletimeout > 0 && c->keepalive >= c->idletimeout) {
    CLOG(c, XL_WARNING,
         "%s The IDLETIMEOUT value (%d) must be higher than the KEEPALIVE value (%d), idletimeout will be "
         "changed to %d",
         c->name, c->idletimeout, c->keepalive, c->keepalive + 10);
    creation_fail_in_test(cr);
    if (cr->failed)
      return -1;
    c->idletimeout = c->keepalive + 10;
  }
  return 0;
}

// Every value a connector key can refer to by name: another connector or
// a connector group.
void check_reference(connector_t *c, const char *option, const char *target, int *rc)
{
  // Null or empty means the option is not used, which is no error.
  if (target == nullptr || target[0] == '\0')
    return;
  if (connector_getbyname(target) != nullptr || connectorgroup_get(target) != nullptr)
    return;
  logserver_flush();
  CLOG(c, XL_WARNING, "%s %s target `%s' not found", c->name, option, target);
  *rc = -1;
}

// Reports a proxy target that exists but has the wrong direction. A name that matches no connector
// is passed over here without a message.
void connector_proxy_ok(connector_t *c, int *rc)
{
  if (c->proxies == nullptr)
    return;
  for (int i = 0; i < pbuf_size(c->proxies->entries); i++) {
    auto *e = static_cast<proxyentry_t *>(pbuf_getat(c->proxies->entries, i));
    connector_t *target = e != nullptr ? connector_getbyname(e->name) : nullptr;
    if (target != nullptr && target->type != CONNECTOR_TYPE_OUTGOING) {
      logserver_flush();
      CLOG(c, XL_ERROR, "%s PROXY target %s must have TYPE=OUTGOING", c->name, e->name);
      *rc = -1;
    }
  }
}

// All checks run even after one has failed, so that a single pass logs every bad reference. *rc is
// set to -1 on failure and otherwise left alone, so an earlier failure sticks.
void connector_isok(connector_t *c, int *rc)
{
  connector_proxy_ok(c, rc);
  check_reference(c, "FAILOVER", c->failover, rc);
  check_reference(c, "FAILOVER_ALL", c->failover_all, rc);
  check_reference(c, "DLR_FAILOVER", c->dlr_failover, rc);
  check_reference(c, "REDIRECT", c->redirect, rc);
  check_reference(c, "COPY_TO", c->copy_to, rc);
}

// Publishes the flag words built by the section.
void publish_flags(creation_t *cr)
{
  connector_t *c = cr->connector;
  quzconn::MutexHold hold(c->flaglock);
  // The operator's marks may have changed while the section was read.
  c->flags = (cr->flags[0] & ~CONNF_HOLD) | (c->flags & CONNF_HOLD);
  // CONNF2_FORCED_CLOSED comes from the live word, so a mark set while the section was being read
  // is kept. CONNF2_GONE is masked out on both sides, so publishing is what brings a connector
  // back after connector_reset_instances.
  c->flags2 = (cr->flags[1] & ~(CONNF2_FORCED_CLOSED | CONNF2_GONE)) | (c->flags2 & CONNF2_FORCED_CLOSED);
  c->flags3 = cr->flags[2];
}

} // namespace

/* ---- the pass state's failure marks ---- */

void creation_fail(creation_t *cr)
{
  // Two marks with different lifetimes: `failed` concerns the current section and is reset by
  // connector_createone, while `rc` stays for the whole pass and is what connector_createall looks
  // at.
  cr->failed = 1;
  cr->rc = -1;
}

// Outside test mode this does nothing, so callers must go on to apply their fallback value
// themselves.
void creation_fail_in_test(creation_t *cr)
{
  if (cr->test)
    creation_fail(cr);
}

/* ---- the validity rule and the key setters ---- */

void add_proto(vbuf_t *buffer, int protomask, int protocol)
{
  // Builds a list such as "A and B": the first name gets no separator. The order is that of the
  // caller's protocol list, not of the mask.
  if ((protomask & PROTO(protocol)) == 0)
    return;
  if (vbuf_length(buffer) > 0)
    vbuf_append(buffer, " and ");
  vbuf_append(buffer, connector_protocol_name(protocol));
}

// Returns 1 if the key may be used and 0 after logging why not. An inout of 0 allows both
// directions and a protomask of 0 allows every protocol. The connector's type and protocol must be
// set already, which is why read_identity comes before the steps that call this.
int connector_valid_option(creation_t *cr, int key, int inout, int protomask)
{
  connector_t *c = cr->connector;
  if ((inout & CONN_OUT_ONLY) != 0 && c->type == CONNECTOR_TYPE_INCOMING) {
    CLOG(c, XL_ERROR, "connector `%s' has option `%s', which can only be used with outgoing connectors", c->name,
         keyname(key));
  } else if ((inout & CONN_IN_ONLY) != 0 && c->type == CONNECTOR_TYPE_OUTGOING) {
    CLOG(c, XL_ERROR, "connector `%s' has option `%s', which can only be used with incoming connectors", c->name,
         keyname(key));
  } else if (protomask != 0 && (protomask & PROTO(c->protocol)) == 0) {
    vbuf_t names;
    vbuf_init0(&names);
    for (int p : {PROTOCOL_CIMD2, PROTOCOL_DLL, PROTOCOL_ZUO, PROTOCOL_GSM, PROTOCOL_HTTP, PROTOCOL_MM7, PROTOCOL_SMPP,
                  PROTOCOL_SMTP, PROTOCOL_UCP})
      add_proto(&names, protomask, p);
    CLOG(c, XL_ERROR, "connector `%s' has option `%s', which can only be used with the protocols %s", c->name,
         keyname(key), vbuf_notnull(&names));
    vbuf_freeptr(&names);
  } else
    return 1;
  // A refused key is ignored; only a configuration check fails on it.
  if (cr->test)
    cr->rc = -1;
  return 0;
}

// An absent key leaves the default bit alone, while an explicit 0 clears it; that is how a flag
// that is on by default can be switched off.
void connector_set_flag(conf_section_t *s, int key, int *word, int bit)
{
  int found = 0;
  long v = dynconf3_section_get_long_value_or_empty(s, (conf_name_t)key, 0, &found);
  if (!found)
    return;
  if (v > 0)
    *word |= bit;
  else
    *word &= ~bit;
}

// The result says whether the key was present and allowed, not whether the bit ended up set: a key
// with value 0 also returns 1.
int connector_set_flag2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int *word, int bit)
{
  if (!section_found(s, key) || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  connector_set_flag(s, key, word, bit);
  return 1;
}

// The field must hold a heap string or null, as the old one is freed. An absent key resets the
// field to null, unlike connector_set_string2, which leaves it untouched when the key is absent or
// refused.
int connector_set_string(conf_section_t *s, creation_t *cr, int key, char **field)
{
  vbuf_t *v = cr->vbuf;
  bool found = section_text(s, key, &v);
  kjo_free(*field);
  *field = found ? xstrdup(vbuf_notnull(v)) : nullptr;
  return found;
}

int connector_set_string2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, char **field)
{
  vbuf_t *v = cr->vbuf;
  if (!section_text(s, key, &v) || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  kjo_free(*field);
  *field = xstrdup(vbuf_notnull(v));
  return 1;
}

int connector_set_vbuf(conf_section_t *s, int key, vbuf_t *buffer)
{
  return section_text(s, key, &buffer);
}

// The text is read before the key is judged, so a refused key has to be wiped from the buffer
// again.
int connector_set_vbuf2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, vbuf_t *buffer)
{
  bool found = section_text(s, key, &buffer);
  if (found && !connector_valid_option(cr, key, inout, protomask)) {
    vbuf_init(buffer);
    return 0;
  }
  return found;
}

// The field is written only when 1 is returned; check_window relies on that to see which of its
// keys was given.
int connector_set_int2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int *field)
{
  int found = 0;
  long v = dynconf3_section_get_long_value_or_empty(s, (conf_name_t)key, 0, &found);
  if (!found || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  *field = (int)v;
  return 1;
}

// The value goes in with its length and as an empty string if there is no text. These are the
// connector's default options; connector_set_foption fills the forced ones.
int connector_set_option(conf_section_t *s, creation_t *cr, int key, int optionkey)
{
  vbuf_t *v = cr->vbuf;
  if (!section_text(s, key, &v))
    return 0;
  yrp_option_add2(&cr->connector->oh_default, optionkey, vbuf_notnull(v), vbuf_length(v));
  return 1;
}

int connector_set_option2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int optionkey)
{
  if (!section_found(s, key) || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  return connector_set_option(s, cr, key, optionkey);
}

void connector_set_foption(conf_section_t *s, creation_t *cr, int key, int optionkey)
{
  vbuf_t *v = cr->vbuf;
  if (section_text(s, key, &v))
    yrp_option_add2(&cr->connector->oh_forced, optionkey, vbuf_notnull(v), vbuf_length(v));
}

// Uses the field's present value as the default, so an absent key changes nothing.
void connector_update_if_set(conf_section_t *s, int key, int *field)
{
  *field = (int)dynconf3_section_get_long_value(s, (conf_name_t)key, *field);
}

// The list is created with vbuf_destroy as its element destructor, so the caller owns both the
// list and the values in it.
pbuf_t *connector_values(conf_section_t *s, int key)
{
  pbuf_t *values = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  dynconf3_section_append_pbuf(s, (conf_name_t)key, CONF_TYPE_STRING, values);
  return values;
}

/* ---- the pass ---- */

int connector_parse_charcode(connector_t *connector, const char *key, const char *text)
{
  // An unknown name is logged and the negative code is handed back, so callers must check the sign
  // before storing it. A null connector is allowed and sends the message to the general log.
  int code = charcode_parse(text);
  if (code >= 0)
    return code;
  if (connector != nullptr)
    CLOG(connector, XL_WARNING, "%s has unknown value for %s: `%s'", connector->name, key != nullptr ? key : "",
         text != nullptr ? text : "");
  else
    xlog(XF_GENERAL + XL_WARNING, "%s: unknown value for %s: `%s'\n", __func__, key != nullptr ? key : "",
         text != nullptr ? text : "");
  return code;
}

// Marks a connector as gone before the sections are read. A section that is still there undoes
// this through read_identity and publish_flags; a connector without one keeps 0 instances and
// CONNF2_GONE, but its record stays in the list.
void connector_reset_instances(connector_t *connector)
{
  if (connector == nullptr)
    return;
  quzconn::MutexHold hold(connector->flaglock);
  connector->instances = 0;
  connector->flags2 |= CONNF2_GONE;
}

void connector_reroute_if_gone(connector_t *connector)
{
  // A connector that was forced closed has its queue rerouted here as well, not just one whose
  // section has gone.
  if (connector == nullptr || (connector_getflags(connector, 1) & (CONNF2_GONE | CONNF2_FORCED_CLOSED)) == 0)
    return;
  CLOG(connector, XL_INFO, "%s connector removed from config", connector->name);
  // The lock covers the reset of last_reroute alone and is released before the queue is moved.
  mutex_lock(connector->reroutelock);
  connector->last_reroute = 0;
  mutex_unlock(connector->reroutelock);
  connector_reroute_queue(connector, 1);
}

void connector_reroute_if_needed(void)
{
  for (int i = 0; i < pbuf_size(connectors); i++)
    connector_reroute_if_gone(static_cast<connector_t *>(pbuf_getat(connectors, i)));
}

// Gone connectors are skipped, so that leftover references in a removed section do not fail the
// pass.
void connectors_check_references(int *rc)
{
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    if (c != nullptr && (connector_getflags(c, 1) & CONNF2_GONE) == 0)
      connector_isok(c, rc);
  }
}

void connector_resetretry(connector_t *connector)
{
  if (connector == nullptr)
    return;
  // Held for the whole loop, so the list of children cannot change under it.
  quzconn::MutexHold hold(connector->childlock);
  for (int i = 0; i < pbuf_size(connector->children); i++) {
    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
    if (cc == nullptr)
      continue;
    CCLOG(cc, XL_DEBUG2, "level %d command %d error %d", cc->lastlevel, cc->lastcommand, cc->lasterror);
    // A new retry scheme applies to the last failure; the count of
    // failed connects goes on.
    int failed = cc->failedconnects;
    // Recomputes the retry state from the child's last failure under the newly read settings. The
    // counter is saved and put back around the call because no new failure has happened.
    connector_update_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
    cc->failedconnects = failed;
    // The filter is rebuilt because its limits may have changed. Both limits must be above 0; with
    // either at 0 the child runs without a filter.
    error_filter_free(cc->error_limit);
    cc->error_limit = nullptr;
    if (connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0)
      cc->error_limit = error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
  }
}

void connector_createone(const char *name, conf_section_t *s, void *arg)
{
  auto *cr = static_cast<creation_t *>(arg);
  // Read without inheritance on purpose: otherwise every section based on a template would inherit
  // VIRTUAL and be skipped too.
  if (dynconf3_section_get_long_value_without_inheritance(s, CONF_CONNECTOR_VIRTUAL, 0) > 0) {
    // A template for other sections only.
    if (connector_getbyname2(name, 1) != nullptr)
      xlog(XF_GENERAL + XL_WARNING, "%s: added keyword VIRTUAL to existing connector %s is not supported\n",
           __func__, name);
    // An existing connector that has become VIRTUAL is left here with its CONNF2_GONE mark, so the
    // sweep in connector_createall reroutes its queue.
    return;
  }
  connector_t *c = connector_getbyname2(name, 1);
  cr->isnew = c == nullptr;
  if (c == nullptr)
    c = connector_create(name);
  cr->connector = c;
  // These marks belong to one section and must be reset for each. cr->rc is left alone, as it
  // gathers failures over the whole pass.
  cr->failed = 0;
  cr->wantssl = 0;
  cr->users_loaded = 0;

  reset_connector(cr);
  if ((cr->flags[2] & CONNF3_SMTP_TLS) != 0)
    cr->wantssl = 1;
  if ((cr->flags[2] & CONNF3_SMTP_STARTTLS) != 0) {
    cr->wantssl = 1;
    c->tls = 1;
  }
  // Set after reset_connector, which frees what the previous section left behind.
  c->separator = xstrdup(" ");

  // The && chain stops at the first failing step. The order matters: direction and protocol decide
  // which keys are valid, and the earlier steps may raise wantssl before read_tls acts on it.
  bool ok = read_logging(s, cr) == 0 && read_identity(s, cr) == 0 && read_endpoint(s, cr) == 0 &&
            read_tls(s, cr) == 0;
  // Has to come before check_idletimeout, which takes the current idletimeout as its default, so
  // that KEEPALIVE and IDLETIMEOUT are judged against 300 and not 10.
  if (ok && c->protocol == PROTOCOL_SMTP) {
    c->maxmessagelength = 30000;
    if ((cr->flags[0] & CONNF_MX) != 0)
      c->idletimeout = 300;
  }
  ok = ok && check_interfaceversion(s, cr) == 0 && check_modem(s, cr) == 0 && check_users(s, cr) == 0 &&
       check_window(s, cr) == 0 && check_longmessage(s, cr) == 0 && check_modes(s, cr) == 0 &&
       check_idletimeout(s, cr) == 0;
  // Catches a step that marked the section as failed but still returned 0.
  if (ok && cr->failed)
    ok = false;
  // For example LONGMESSAGE=2 with a messagelength of 160 gives 320. SMTP connectors already have
  // 30000 and are not changed.
  if (ok && c->maxmessagelength == -1)
    c->maxmessagelength = c->longmessage * c->messagelength;

  if (!ok) {
    // Also covers steps that merely returned -1, so that the pass as a whole learns of the
    // failure.
    creation_fail(cr);
    // A new connector has not been added to the list yet, so it can be freed directly. The pointer
    // in the pass state is cleared first so that it does not dangle.
    if (cr->isnew) {
      CLOG(c, XL_WARNING, "removing incorrect connector `%s'", name);
      cr->connector = nullptr;
      connector_free(c);
      return;
    }
    // Publishing also lifts CONNF2_GONE, so an existing connector with a faulty section is not
    // treated as removed.
    publish_flags(cr);
    return;
  }
  publish_flags(cr);
  if (cr->isnew) {
    // The saved state is loaded and the flags are published before connector_add, so the connector
    // is complete by the time it can be found in the list.
    connectorstate_load(c);
    connector_add(c);
  } else
    connector_resetretry(c);
}

int connector_createall(dynconf3_t *dc3, int update, int test)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  creation_t cr;
  creation_init(&cr, dc3, update, test);
  connector_init();
  // Created once and kept across passes. Its destructor is connector_free, so the list owns the
  // connectors in it.
  if (connectors == nullptr)
    connectors = pbuf_create(16, 0, reinterpret_cast<pbuf_func_free_t>(connector_free));
  // All connectors are marked as gone before any section is read; those still marked after the
  // sections have been read are the ones no longer configured.
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    connector_reset_instances(c);
    connector_unload_plugins(c);
  }
  // Must precede the sections, which take their defaults from these values.
  read_globals(&cr);
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, connector_createone, &cr);
  for (int i = 0; i < pbuf_size(connectors); i++)
    connector_reroute_if_gone(static_cast<connector_t *>(pbuf_getat(connectors, i)));
  if (connectorgroup_create_all(dc3, test) != 0)
    cr.rc = -1;
  // References are checked once all sections and groups exist, because a FAILOVER may name a
  // connector that is defined further down.
  connectors_check_references(&cr.rc);
  int result = 0;
  // Failures change the result in test mode only. In normal running rc may be -1 and the function
  // still returns 0, going on with the connectors that could be set up. `update` merely selects
  // the wording.
  if (cr.rc == -1 && test) {
    if (update)
      xlog(XF_GENERAL + XL_ERROR,
           "Could not create one or more connectors.\nCheck your configuration for errors, \"quzd -verify\".\n");
    else
      xlog(XF_GENERAL + XL_ERROR,
           "Could not create one or more connectors.\nServer not started.\nCheck your configuration for errors, "
           "\"quzd -verify\".\nCould it be that quzd is already running?\n");
    xlog(XF_GENERAL + XL_CRITICAL, "quzd: Not able to create connectors.\n");
    result = 1;
  } else {
    orphans_reroute();
    ucp_populate_network_tree();
  }
  creation_destroy(&cr);
  return result;
}
