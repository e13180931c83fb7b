/*
 * connector_config.cpp - the configuration pass: CONNECTOR sections into
 * connector records, at start-up and again on every refresh and reload.
 *
 * A connector is created the first time its section is read and re-read
 * in place by name afterwards; its protocol, sub-protocol and direction
 * are fixed at creation (an MM1 connector that its centre turned into
 * EAIF speaks MM1 again after each pass). A section that fails removes a new connector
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
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "registry/registry.h"
#include "intake/intake.h"
#include "send/send.h"
#include "config.h"
#include "scoped.h"
#include "connector_config.h"
#include "accessuser.h"
#include "acl.h"
#include "buff.h"
#include "errorfilter.h"
#include "flood.h"
#include "logrotate.h"
#include "plugin.h"
#include "queues.h"
#include "qstats.h"
#include "sat.h"
#include "tcdriver.h"
#include "refresh.h"
#include "smpp.h"
#include "ucp.h"
#include "url.h"
#include "xssl.h"
#include "xstring.h"
#include "xtime.h"

#include <initializer_list>
#include <string>

namespace {
// Statically initialised and handed to the counter below, so `routedlr` can be set and read before
// any pass has run.
mutex_t routedlr_lock = MUTEX_INITIALIZER;
} // namespace
// The ROUTEDLR text, replaced by each pass through refcounter_set_text. An empty or absent setting
// is stored as null, so whoever takes the text has to be ready for none.
refcounter_t routedlr = REFCOUNTER_INITIALIZER(&routedlr_lock);
// Kept as 0 or 1 by read_globals, and the value read_logging falls back on when a section has no
// CONNECTORLOGDB of its own.
int connectorlogdb = 0;

namespace {

// For log lines: a key without a name gives "?", so the result can go straight to a %s without a
// null check.
const char *keyname(int key)
{
  const char *name = dynconf3_get_keyname((conf_name_t)key);
  return name != nullptr ? name : "?";
}

/* ---- reading section values ---- */

bool section_found(conf_section_t *s, int key)
{
  // The number itself is thrown away and only the found mark counts, which is why text keys such
  // as INITSTRING or QUOTEDSUBJECT are tested through the numeric getter too.
  int found = 0;
  dynconf3_section_get_long_value_or_empty(s, (conf_name_t)key, 0, &found);
  return found != 0;
}

// The key's text and whether it was present; *out is emptied first.
bool section_text(conf_section_t *s, int key, vbuf_t **out)
{
  // Many callers pass the address of a local pointer to the shared scratch buffer cr->vbuf. A text
  // obtained from it with vbuf_tostring lasts only until the next key is read into that buffer, so
  // copy it first if it is needed for longer.
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, (conf_name_t)key, out, &found);
  return found != 0;
}

// The result does not tell a missing key from one set to the default. Callers that need the
// difference use section_found or a getter with a found mark.
long section_long(conf_section_t *s, int key, long defval)
{
  return dynconf3_section_get_long_value(s, (conf_name_t)key, defval);
}

// Where the key's value was set ("file F, line N, key K"), for a refusal.
std::string value_origin(conf_section_t *s, int key)
{
  // The text is copied into a std::string before the buffer is released, so a caller can pass
  // c_str() to a log line and has nothing to free.
  vbuf_t where;
  vbuf_init0(&where);
  dynconf3_section_value_origin(s, (conf_name_t)key, &where);
  std::string text(vbuf_notnull(&where));
  vbuf_freeptr(&where);
  return text;
}

/* ---- the pass state ---- */

void creation_init(creation_t *cr, const dynconf3_t *dc3, int update, int test)
{
  // Zeroing also puts `rc` and `failed` at 0, the state of a pass without errors. It has to come
  // before the buffers are initialised, as it overwrites the whole structure.
  memset(cr, 0, sizeof *cr);
  cr->update = update;
  cr->test = test;
  cr->now = xgetsecs2(__func__);
  // The configuration is borrowed: creation_destroy leaves it alone, so it must outlive the pass
  // state.
  cr->dc3 = dc3;
  vbuf_init0(&cr->smpptz);
  vbuf_init0(&cr->logdb_events);
  vbuf_init0(&cr->ucp_merr_to_mers_map);
  vbuf_init0(&cr->ssl_keyfile);
  vbuf_init0(&cr->ssl_password);
  cr->vbuf = vbuf_create(64, 0);
}

// Releases the buffers that creation_init set up and nothing else. The connector last worked on
// stays with the registry, or was already freed by connector_createone when its new section
// failed.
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
  auto *dc3 = const_cast<dynconf3_t *>(cr->dc3);
  vbuf_t *v = cr->vbuf;
  dynconf3_get_string_value(dc3, CONF_ROUTEDLR, &v);
  // A present but empty ROUTEDLR and an absent one end up the same here: both store null.
  refcounter_set_text(&routedlr, vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr);
  // PERL_SERVER is read into the same buffer further down, so the text has to be copied now to be
  // printable at the end.
  std::string routedlr_text(vbuf_notnull(v)); // for the line below
  connectorlogdb = dynconf3_get_long_value(dc3, CONF_CONNECTORLOGDB, 0) > 0;
  // The getter wants a pointer to a buffer pointer, so `dest` is aimed in turn at each buffer
  // embedded in the pass state. These values last for the whole pass, unlike those read into `v`.
  vbuf_t *dest = &cr->logdb_events;
  dynconf3_get_string_value(dc3, CONF_LOGDB_EVENTS, &dest);
  dest = &cr->smpptz;
  dynconf3_get_string_value(dc3, CONF_SMPPTZ, &dest);
  dest = &cr->ucp_merr_to_mers_map;
  dynconf3_get_string_value(dc3, CONF_UCP_MERR_TO_MERS_MAP, &dest);
  cr->pdulog = dynconf3_get_long_value(dc3, CONF_PDULOG, 0) > 0;
  cr->pdulogdb = dynconf3_get_long_value(dc3, CONF_PDULOGDB, 0) > 0;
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
  dynconf3_get_string_value(dc3, CONF_PERL_SERVER, &v);
  // Instance and request threads may be reading the old one: it is
  // replaced whole, never freed under them.
  perl_server_set(vbuf_length(v) > 0 ? vbuf_tostring(v) : nullptr);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Got routedlr `%s', connectorlogdb %s\n", __func__, routedlr_text.c_str(),
       connectorlogdb ? "yes" : "no");
}

/* ---- the steps of one section ---- */

// Resets the configured state: flag words to their defaults (keeping the
// operator's marks and the choices fixed at creation) and every scalar to
// its default, then frees everything read from the section before.
void reset_connector(creation_t *cr)
{
  // The first step for every section, new or existing. The new flag words are built in cr->flags,
  // while the scalars are written straight into the connector; the old words stay in force until
  // publish_flags.
  connector_t *c = cr->connector;
  int old[3];
  connector_get_all_flags(c, old);
  // From the old first word only the hold mark is taken over. A held connector that also had
  // CONNF_DSN starts with the two mapping bits and CONNF_HOLD; the DSN bit comes back only if
  // read_endpoint finds the key again.
  cr->flags[0] = CONNF_NOBINARYMAPPING | CONNF_NOUCS2MAPPING | (old[0] & CONNF_HOLD);
  cr->flags[1] = CONNF2_SOURCEADDR_IN_DLR | (old[1] & CONNF2_FORCED_CLOSED);
  // Protocol and direction are not read again for an existing connector, so the bits that go with
  // that choice must be carried over. connector_createone derives the TLS wish from the two SMTP
  // bits right after this reset.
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
  c->logintimeout = 10;
  c->keepalive = 0;
  c->longmode = LONGMODE_TRUNCATE;
  c->longmessage = 4;
  // -1 stands for "not set" until the end of connector_createone, which then computes the limit
  // from `longmessage` and `messagelength`. With the defaults here that is 4 * 160 = 640.
  c->maxmessagelength = -1;
  c->messagelength = 160;
  c->messages_per_request = 1;
  c->mode = 3;
  c->modem_bps = 9600;
  c->opsmaxexpired = 0;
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
  // Also puts back defaults missing from the list above: every TON and NPI to -1, dcs_for_latin1
  // to 3 and dcs_for_ia5 to 1. It calls through connector_driver(c) without a null check, and for
  // a new connector that happens before read_identity has set a protocol, so a driver must be
  // there even then.
  connector_clear(c, 0);
}

// Log levels and the connector's own rotation.
int read_logging(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // The lock covers both the reading of the global levels, used as defaults, and the storing of
  // the connector's own, so the pair is taken from one state of the globals.
  log_lock(__func__);
  int level = (int)section_long(s, CONF_CONNECTOR_LOGLEVEL, cc_loglevel);
  int dlrlevel = (int)section_long(s, CONF_CONNECTOR_DLR_LOGLEVEL, dlr_loglevel);
  __atomic_store_n(&c->loglevel, level, __ATOMIC_RELAXED);
  __atomic_store_n(&c->dlr_loglevel, dlrlevel, __ATOMIC_RELAXED);
  log_unlock(__func__);

  // Cleared before parsing so that a section without ROTATELOGS has no rotation of its own, and
  // again after a syntax error, so that nothing half parsed stays behind. The parser returns 0 for
  // failure, unlike the check functions here.
  memset(&c->rotate_params, 0, sizeof c->rotate_params);
  vbuf_t *v = cr->vbuf;
  if (section_text(s, CONF_CONNECTOR_ROTATELOGS, &v) && vbuf_length(v) > 0 &&
      log_parse_rotate_values("ROTATELOGS", v, &c->rotate_params) == 0) {
    CLOG(c, XL_ERROR, "connector %s ROTATELOGS invalid syntax `%s'", c->name, vbuf_tostring(v));
    memset(&c->rotate_params, 0, sizeof c->rotate_params);
    creation_fail_in_test(cr);
  }

  // -1 has every bit set, so all events are logged. This is only the starting point: a non-empty
  // LOGDB_EVENTS below replaces the mask, even when CONNECTORLOGDB is 0.
  if (section_long(s, CONF_CONNECTOR_CONNECTORLOGDB, connectorlogdb) != 0)
    c->logdb_mask = -1;
  if (section_long(s, CONF_CONNECTOR_LOG_NAMES, connector_log_names) != 0)
    cr->flags[2] |= CONNF3_LOG_NAMES;
  // The global list is used only when the section lacks the key. A section that sets LOGDB_EVENTS
  // to nothing keeps the global list out, and the mask then stays as CONNECTORLOGDB left it.
  if (!section_text(s, CONF_CONNECTOR_LOGDB_EVENTS, &v)) {
    vbuf_init(v);
    vbuf_appendbuf(v, &cr->logdb_events);
  }
  if (vbuf_length(v) > 0) {
    c->logdb_mask = connector_parse_logdb_events(vbuf_tostring(v));
    // An empty mask means that nothing in the list was recognised. Outside test mode the connector
    // then logs all events rather than none.
    if (c->logdb_mask == 0) {
      CLOG(c, XL_ERROR, "connector %s has unknown LOGDB_EVENTS %s, default to ALL", c->name, vbuf_tostring(v));
      creation_fail_in_test(cr);
      c->logdb_mask = -1;
    } else
      CLOG(c, XL_DEBUG, "connector %s uses LOGDB_EVENTS mask 0x%08x", c->name, (unsigned)c->logdb_mask);
  }
  return cr->failed ? -1 : 0;
}

// INSTANCES, and for a new connector its protocol and direction.
int read_identity(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // Read without a lock by the overflow thread of a listening connector,
  // which a refresh does not park.
  __atomic_store_n(&c->instances, (int)section_long(s, CONF_CONNECTOR_INSTANCES, 0), __ATOMIC_RELAXED);
  // The driver is set up only after both protocol and direction have been accepted. For an
  // existing connector neither key is applied again, so changing PROTOCOL or TYPE in its section
  // does not turn it into another kind of connector.
  if (cr->isnew) {
    if (connector_setprotocol(s, cr) != 0 || connector_settype(s, cr) != 0)
      return -1;
    connector_setup_driver(c);
    return 0;
  }
  // The switch of an MM1 connector to EAIF, which its centre's answer
  // made, lasts until the configuration is read again.
  if (__atomic_exchange_n(&c->eaif_switched, 0, __ATOMIC_RELAXED) != 0) {
    // The exchange in the condition tests and clears the mark in one step, so the protocol is put
    // back once for each switch and a pass without a switch leaves it untouched.
    __atomic_store_n(&c->protocol, PROTOCOL_MM1, __ATOMIC_RELEASE);
    CLOG(c, XL_INFO, "connector %s speaks MM1 again", c->name);
  }
  vbuf_t *v = cr->vbuf;
  // `wantssl` starts at 0 for each section and connector_setprotocol is not called for an existing
  // connector. The spelling HTTPS therefore has to be looked at again here, or a refresh would
  // lose the TLS wish.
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
  // The protocol's defaults go in before any key of the endpoint is read, so that what the section
  // says comes last. The DSN bit set next is also what check_numbering later takes as the default
  // of DLR_SUPPORT for mail.
  connector_protocol_defaults(cr);
  connector_set_flag2(s, cr, CONF_CONNECTOR_DSN, 0, PROTO(PROTOCOL_SMTP), &cr->flags[0], CONNF_DSN);
  if (cr->isnew || c->type != CONNECTOR_TYPE_INCOMING) {
    if (connector_setaddress(s, cr, &cr->wantssl) != 0)
      return -1;
  } else
    connector_keep_endpoint(s, cr);
  // Only a warning, in test mode as well: the section goes on and the bind itself decides. A port
  // that is missing or not a number reads as 0 and is passed over.
  if (c->type == CONNECTOR_TYPE_INCOMING && c->full_url != nullptr && geteuid() != 0) {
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
  if (section_found(s, CONF_CONNECTOR_TLS) &&
      connector_valid_option(cr, CONF_CONNECTOR_TLS, 0, PROTO(PROTOCOL_SMTP))) {
    section_text(s, CONF_CONNECTOR_TLS, &v);
    const char *t = vbuf_tostring(v);
    char *end = nullptr;
    long n = strtol(t, &end, 0);
    // The whole text must be a number: "2" gives n = 2 with `end` at the terminator and means
    // FORCE, while "2x" stops at the x and is refused. A word such as ALLOW leaves `end` at the
    // start, so n is not used for it. "0" is no accepted value either.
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
  // This key can only add to the wish. SSL=0 does not take back what TLS, the HTTPS protocol or
  // the SMTP flag bits have already asked for.
  if (section_long(s, CONF_CONNECTOR_SSL, 0) > 0)
    cr->wantssl = 1;

  vbuf_t keyfile, password, cafile;
  vbuf_init0(&keyfile);
  vbuf_init0(&password);
  vbuf_init0(&cafile);
  vbuf_t *p = &keyfile;
  // An empty SSL_KEYFILE counts as absent, so the global one may still step in below. The password
  // is treated differently: a present but empty SSL_PASSWORD keeps the global password from being
  // used.
  bool has_keyfile = section_text(s, CONF_CONNECTOR_SSL_KEYFILE, &p) && vbuf_length(&keyfile) > 0;
  p = &password;
  if (!section_text(s, CONF_CONNECTOR_SSL_PASSWORD, &p))
    vbuf_appendbuf(&password, &cr->ssl_password);
  p = &cafile;
  section_text(s, CONF_CONNECTOR_SSL_CAFILE, &p);
  // The key password is never written to a log; only whether one is set.
  CLOG(c, XL_DEBUG2, "using keyfile `%s' and password %s", vbuf_notnull(&keyfile),
       vbuf_length(&password) > 0 ? "(set)" : "(none)");

  int rc = 0;
  // A key file in the section itself is enough to prepare `sslinfo`, even without a wish for TLS.
  // The global key file alone is not: it is consulted only once one of the two conditions holds.
  if (cr->wantssl || has_keyfile) {
    if (!has_keyfile) {
      vbuf_appendbuf(&keyfile, &cr->ssl_keyfile);
      has_keyfile = vbuf_length(&keyfile) > 0;
    }
    // The accepting side of TLS has to present a certificate, so an incoming connector can't do
    // without key material. An outgoing one may go on with no key file, and ssl_init then gets
    // whatever vbuf_nonempty_string makes of an empty buffer.
    if (c->type == CONNECTOR_TYPE_INCOMING && !has_keyfile) {
      CLOG(c, XL_ERROR, "%s Can't use SSL or TLS on an incoming connector without SSL_KEYFILE", c->name);
      rc = -1;
    } else {
      // The global SSL_MIN_PROTO is the default of the section's own, and 0 is passed when neither
      // is set.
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
  // Failures above only set `rc` and fall through to here, so the three local buffers are released
  // on every path that has filled them. Keep it so when adding a check: an early return would leak
  // the password buffer.
  vbuf_freeptr(&keyfile);
  vbuf_freeptr(&password);
  vbuf_freeptr(&cafile);
  return rc;
}

/* ---- the checks among the other keys (in the order they are made) ---- */

int check_interfaceversion(conf_section_t *s, creation_t *cr)
{
  // The one check made before connector_read_keys, so the flag bits it sets are already in the
  // words when that function runs. MM7 keeps the value as text; SMPP needs a number.
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  if (!section_found(s, CONF_CONNECTOR_INTERFACEVERSION) ||
      !connector_valid_option(cr, CONF_CONNECTOR_INTERFACEVERSION, 0, PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_MM7)))
    return 0;
  section_text(s, CONF_CONNECTOR_INTERFACEVERSION, &v);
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
  // "33" and anything lower switches on hexadecimal message ids; "34" or "50" leaves the bits as
  // they were.
  if (n <= 33) {
    cr->flags[0] |= CONNF_HEXID;
    cr->flags[1] |= CONNF2_HEXID_SET;
  }
  return 0;
}

// Relies on c->modem having been filled in by the time the keys are read. A modem is a single
// serial line, so INSTANCES=4 is cut to 1; a value of 0 stays 0 and keeps the connector idle.
int check_modem(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  if (c->modem != nullptr) {
    c->conntype = CONNTYPE_SERIAL;
    if (c->instances > 1)
      __atomic_store_n(&c->instances, 1, __ATOMIC_RELAXED);
  } else if (section_found(s, CONF_CONNECTOR_INITSTRING)) {
    CLOG(c, XL_ERROR, "%s INITSTRING only supported for MODEM connectors", c->name);
    creation_fail_in_test(cr);
  }
  return cr->failed ? -1 : 0;
}

// The users of an incoming connector: a users file or a database profile.
int check_users(conf_section_t *s, creation_t *cr)
{
  // For other directions the four keys are looked up only so that connector_valid_option can log
  // the refusal and, in test mode, mark the pass as failed. The section itself goes on.
  connector_t *c = cr->connector;
  if (c->type != CONNECTOR_TYPE_INCOMING) {
    for (int key : {CONF_CONNECTOR_USERS, CONF_CONNECTOR_USERDB, CONF_CONNECTOR_USERS_FORCE,
                    CONF_CONNECTOR_USERDB_FORCE})
      if (section_found(s, key))
        connector_valid_option(cr, key, CONN_IN_ONLY, 0);
    return 0;
  }
  vbuf_t users, userdb;
  vbuf_init0(&users);
  vbuf_init0(&userdb);
  vbuf_t *p = &users;
  bool has_users = section_text(s, CONF_CONNECTOR_USERS, &p) && vbuf_length(&users) > 0;
  p = &userdb;
  bool has_userdb = section_text(s, CONF_CONNECTOR_USERDB, &p) && vbuf_length(&userdb) > 0;
  vbuf_t *force = vbuf_create(32, 0);
  bool userdb_force = false;
  // The FORCE keys settle what would otherwise be a conflict. USERS=a with USERDB=b is an error,
  // but adding USERS_FORCE=c loads the file c and drops the profile. With both FORCE keys set,
  // USERDB_FORCE wins because it is handled last.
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
  if (!userdb_force && has_users && has_userdb) {
    CLOG(c, XL_ERROR, "Can't use both USERS and USERDB in connector <%s>", c->name);
    rc = -1;
  } else if (has_users) {
    // Errors in the users file are fatal only in test mode. Otherwise the connector goes on, and
    // `users_loaded` is set all the same, so check_access does not report it as open to
    // unauthenticated use.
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

// The keys are read from oldest to newest, so the last one present decides. With OPS_MAXPENDING=5
// and WINDOWSIZE=10 both limits end at 10; each key sets the pending and the outstanding limit
// together.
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
  // Only the flag bit is set for "auto". The two numeric limits stay at what the defaults or the
  // obsolete keys gave them.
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
  // UCP numbers its operations with two digits, so more than 99 can't be told apart in one window.
  // A value of 150 becomes 99, or fails the section in test mode.
  if (c->protocol == PROTOCOL_UCP && n > 99) {
    CLOG(c, XL_WARNING, "%s WINDOWSIZE can be at most 99 for a UCP connector. Lowering it to 99.", c->name);
    creation_fail_in_test(cr);
    n = 99;
  }
  c->opsmaxpending = c->opsmaxoutstanding = (int)n;
  return cr->failed ? -1 : 0;
}

// The value is brought into 1 to 255 while still a long, before the cast to int: 0 and negative
// values become 1, 300 becomes 255. connector_createone multiplies it by `messagelength`, so it
// must be settled before that.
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

// `mode` is a pair of bits, 1 for sending and 2 for receiving, which makes TRX 3. An unknown word
// for either key fails the section outside test mode too, unlike most of the doubtful values in
// this pass, as there is no fallback here.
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
  // The default is the value already in the field, 10 from the reset or 300 for a mail exchanger,
  // unless something changed it in between. check_keepalive must have run before, as the
  // comparison uses its result: KEEPALIVE=30 with IDLETIMEOUT=10 gives 40. An IDLETIMEOUT of 0 is
  // exempt.
  c->idletimeout = (int)section_long(s, CONF_CONNECTOR_IDLETIMEOUT, c->idletimeout);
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

// RETRYSCHEME and ACCESS, and a warning for an incoming connector that
// anybody may use.
int check_access(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  pbuf_t *values = connector_values(s, CONF_CONNECTOR_RETRYSCHEME);
  if (pbuf_size(values) > 0)
    c->retryscheme = connector_retryscheme_loadlist(values);
  pbuf_free(values);
  values = connector_values(s, CONF_CONNECTOR_ACCESS);
  if (pbuf_size(values) > 0 && connector_valid_option(cr, CONF_CONNECTOR_ACCESS, CONN_IN_ONLY, 0))
    c->aah = ipaccess_parse_vbufs(values, nullptr);
  // Taken before the list is freed, because the message below still needs it. `users_loaded` comes
  // from check_users, which therefore has to run first.
  bool has_access = pbuf_size(values) > 0;
  pbuf_free(values);
  if (c->type == CONNECTOR_TYPE_INCOMING && !cr->users_loaded) {
    if (has_access)
      CLOG(c, XL_INFO, "Connector %s has neither USERS nor USERDB set, access does not require authentication.",
           c->name);
    else
      CLOG(c, XL_WARNING,
           "Connector %s has neither USERS nor USERDB set, access does not require authentication. Consider "
           "restricting access using the ACCESS option.",
           c->name);
  }
  return 0;
}

// Has to follow check_modem, since PERSISTENT_INSTANCES defaults to the instance count and a modem
// may have lowered it to 1. A protocol without a keep-alive call gets a warning, but the value is
// kept and still counts in check_idletimeout.
int check_keepalive(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  c->keepalive = (int)section_long(s, CONF_CONNECTOR_KEEPALIVE, 0);
  if (c->keepalive > 0 && connector_driver(c)->keepalive == nullptr)
    CLOG(c, XL_WARNING, "option KEEPALIVE is not supported for protocol %s on connector %s",
         connector_protocol_name(c->protocol), c->name);
  c->persistent_instances = (int)section_long(s, CONF_CONNECTOR_PERSISTENT_INSTANCES, c->instances);
  CLOG(c, XL_DEBUG2, "Connector %s will try to keep %d connections alive", c->name, c->persistent_instances);
  return 0;
}

// QUOTEDSUBJECT, the outgoing credentials and the domain of a mail
// exchanger connector.
int check_credentials(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  if (section_found(s, CONF_CONNECTOR_QUOTEDSUBJECT) &&
      connector_valid_option(cr, CONF_CONNECTOR_QUOTEDSUBJECT, CONN_OUT_ONLY, PROTO(PROTOCOL_SMTP))) {
    section_text(s, CONF_CONNECTOR_QUOTEDSUBJECT, &v);
    // Exactly two characters are required, and the text is copied because the same scratch buffer
    // is filled by USERNAME next.
    if (vbuf_length(v) != 2) {
      CLOG(c, XL_ERROR, "Invalid value for QUOTEDSUBJECT, must be a string with 2 characters");
      return -1;
    }
    kjo_free(c->quotedsubject);
    c->quotedsubject = xstrdup(vbuf_tostring(v));
  }
  if (section_text(s, CONF_CONNECTOR_USERNAME, &v) &&
      connector_valid_option(cr, CONF_CONNECTOR_USERNAME, CONN_OUT_ONLY, 0)) {
    const char *user = vbuf_tostring(v);
    // The separator characters are refused outright, in or out of test mode: a slash separates the
    // fields of a UCP message and a tab those of a CIMD2 one, so such a name could not be sent
    // intact.
    if (c->protocol == PROTOCOL_UCP && strchr(user, '/') != nullptr) {
      CLOG(c, XL_ERROR, "%s UCP usernames can't contain '/' characters", c->name);
      return -1;
    }
    if (c->protocol == PROTOCOL_CIMD2 && strchr(user, '\t') != nullptr) {
      CLOG(c, XL_ERROR, "%s CIMD2 usernames can't contain tab characters", c->name);
      return -1;
    }
    // A message centre (ours included) refuses a bind whose system_id is
    // longer than the protocol allows.
    if (c->protocol == PROTOCOL_SMPP && vbuf_length(v) > SMPP_MAX_SYSTEM_ID) {
      std::string where = value_origin(s, CONF_CONNECTOR_USERNAME);
      CLOG(c, XL_WARNING, "%s USERNAME `%s' has %d characters, SMPP allows a system_id of %d at most (%s)", c->name,
           user, vbuf_length(v), SMPP_MAX_SYSTEM_ID, where.c_str());
      creation_fail_in_test(cr);
    }
    // The earlier entry is taken out before the new one goes in, so one username remains however
    // the key was set before. The password below is handled the same way.
    connector_option_delete(c, YRP_KEY_USERNAME);
    yrp_option_add2(&c->oh_default, YRP_KEY_USERNAME, user, vbuf_length(v));
  }
  if (section_text(s, CONF_CONNECTOR_PASSWORD, &v) &&
      connector_valid_option(cr, CONF_CONNECTOR_PASSWORD, CONN_OUT_ONLY, 0)) {
    // The password itself is never logged.
    if (c->protocol == PROTOCOL_OIS && vbuf_length(v) > 6) {
      // The login has room for 6 characters: a longer password would be
      // cut, and the centre would refuse every login.
      std::string where = value_origin(s, CONF_CONNECTOR_PASSWORD);
      CLOG(c, XL_ERROR, "%s PASSWORD has %d characters, OIS allows 6 at most (%s)", c->name, vbuf_length(v),
           where.c_str());
      return -1;
    }
    // The padding is done in the scratch buffer and so becomes part of the stored password: "abcd"
    // is stored with two spaces after it, as 6 characters. This happens before the option is
    // added, which takes its length from the same buffer.
    if (c->protocol == PROTOCOL_OIS && vbuf_length(v) < 6) {
      CLOG(c, XL_WARNING, "%s OIS password must be 6 characters, padding with space", c->name);
      while (vbuf_length(v) < 6)
        vbuf_appendbyte(v, ' ');
    }
    if (c->protocol == PROTOCOL_SMPP && vbuf_length(v) > SMPP_MAX_PASSWORD) {
      std::string where = value_origin(s, CONF_CONNECTOR_PASSWORD);
      CLOG(c, XL_WARNING, "%s PASSWORD has %d characters, SMPP allows %d at most (%s)", c->name, vbuf_length(v),
           SMPP_MAX_PASSWORD, where.c_str());
      creation_fail_in_test(cr);
    }
    connector_option_delete(c, YRP_KEY_PASSWORD);
    yrp_option_add2(&c->oh_default, YRP_KEY_PASSWORD, vbuf_tostring(v), vbuf_length(v));
  }
  // A mail exchanger connector without a domain is only doubtful, so it passes with a warning
  // unless the pass is a test.
  if (c->protocol == PROTOCOL_SMTP && (cr->flags[0] & CONNF_MX) != 0 &&
      connector_option_get(c, YRP_KEY_DOMAIN) == nullptr) {
    CLOG(c, XL_WARNING, "Missing default domain for MX connector %s", c->name);
    creation_fail_in_test(cr);
  }
  return cr->failed ? -1 : 0;
}

// The words map to message type numbers: NORMAL and SMS to 1, EMAIL to 6, MMS to 7, FAX to 8. An
// unknown word falls back to 1 outside test mode. check_mail_addresses depends on the outcome.
int check_msgtype(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  connector_charcode_defaults(s, cr);
  vbuf_t *v = cr->vbuf;
  if (!section_text(s, CONF_CONNECTOR_DEFAULT_MSGTYPE, &v))
    return cr->failed ? -1 : 0;
  const char *t = vbuf_tostring(v);
  if (strcmp(t, "NORMAL") == 0 || strcmp(t, "SMS") == 0)
    c->default_msgtype = 1;
  else if (strcmp(t, "EMAIL") == 0)
    c->default_msgtype = 6;
  else if (strcmp(t, "MMS") == 0)
    c->default_msgtype = 7;
  else if (strcmp(t, "FAX") == 0)
    c->default_msgtype = 8;
  else {
    CLOG(c, XL_ERROR, "%s Unrecognized DEFAULT_MSGTYPE `%s'", c->name, t);
    creation_fail_in_test(cr);
    c->default_msgtype = 1;
  }
  // Only types 1 and 7 go together with PARSEMESSAGE. The conflict does not fail the section: the
  // connector is kept with an instance count of 0, so it exists and can be referred to but gets no
  // instances from this setting.
  if (c->parsemessage != nullptr && c->default_msgtype != 1 && c->default_msgtype != 7) {
    CLOG(c, XL_WARNING, "Can't use PARSEMESSAGE with DEFAULT_MSGTYPE=%s", t);
    __atomic_store_n(&c->instances, 0, __ATOMIC_RELAXED);
  }
  if (c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_INCOMING && c->default_msgtype == 6 &&
      connector_option_get(c, YRP_KEY_DOMAIN) == nullptr)
    CLOG(c, XL_WARNING, "Missing domain name for incoming SMTP connector %s", c->name);
  return cr->failed ? -1 : 0;
}

// Mail arriving at an incoming SMTP connector of text messages has mail
// addresses: their domain part goes unless the section says otherwise.
int check_mail_addresses(conf_section_t *s, creation_t *cr)
{
  // Needs the final `default_msgtype`, hence its place after check_msgtype. The rule turns
  // "12345@host" into "12345". Each address side is judged alone, and a section that has the key,
  // whatever its value, does not get the default rule for that side.
  connector_t *c = cr->connector;
  if (c->protocol != PROTOCOL_SMTP || c->type != CONNECTOR_TYPE_INCOMING || c->default_msgtype != 1)
    return 0;
  static const char rule[] = "s/@.*//";
  if (!section_found(s, CONF_CONNECTOR_REGEXP_SOURCEADDR_IN)) {
    sublist_append(&c->regexp_sourceaddr_in, rule, (int)strlen(rule));
    CLOG(c, XL_DEBUG, "%s using default REGEXP_SOURCEADDR_IN `s/@.*//'", c->name);
  }
  if (!section_found(s, CONF_CONNECTOR_REGEXP_DESTADDR_IN)) {
    sublist_append(&c->regexp_destaddr_in, rule, (int)strlen(rule));
    CLOG(c, XL_DEBUG, "%s using default REGEXP_DESTADDR_IN `s/@.*//'", c->name);
  }
  return 0;
}

// A mapping that can't be loaded leaves c->mapping null, and outside test mode the connector works
// on without one.
int check_mapping(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  if (section_text(s, CONF_CONNECTOR_MAPPING, &v) && vbuf_length(v) > 0) {
    c->mapping = mapping_load(vbuf_tostring(v));
    if (c->mapping == nullptr)
      creation_fail_in_test(cr);
  }
  return cr->failed ? -1 : 0;
}

// THROUGHPUT sets both directions and the other two keys then adjust one: THROUGHPUT=10 with
// THROUGHPUT_OUT=5 gives 10 in and 5 out. The result of throttle_setspeed is stored back because
// it is also called with a null throttle, when THROUGHPUT is absent. Its second argument is 1 for
// incoming and 0 for outgoing.
int check_throughput(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  int found = 0;
  long n = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_THROUGHPUT, 0, &found);
  if (found) {
    CLOG(c, XL_DEBUG, "%s setting THROUGHPUT to %ld", c->name, n);
    c->throttle = throttle_create((int)n, (int)n);
  }
  n = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_THROUGHPUT_IN, 0, &found);
  if (found) {
    CLOG(c, XL_DEBUG, "%s setting incoming THROUGHPUT to %ld", c->name, n);
    c->throttle = throttle_setspeed(c->throttle, 1, (int)n);
  }
  n = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_THROUGHPUT_OUT, 0, &found);
  if (found) {
    CLOG(c, XL_DEBUG, "%s setting outgoing THROUGHPUT to %ld", c->name, n);
    c->throttle = throttle_setspeed(c->throttle, 0, (int)n);
  }
  return 0;
}

// A key that connector_valid_option refuses counts as absent, so on a connector of another kind
// both are ignored and the test for "both or neither" passes. On an incoming mail connector, one
// without the other fails the section.
int check_local(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  int inmail = PROTO(PROTOCOL_SMTP);
  bool domains = section_found(s, CONF_CONNECTOR_LOCALDOMAINS) &&
                 connector_valid_option(cr, CONF_CONNECTOR_LOCALDOMAINS, CONN_IN_ONLY, inmail);
  bool ips = section_found(s, CONF_CONNECTOR_LOCALIPS) &&
             connector_valid_option(cr, CONF_CONNECTOR_LOCALIPS, CONN_IN_ONLY, inmail);
  if (domains) {
    section_text(s, CONF_CONNECTOR_LOCALDOMAINS, &v);
    c->localdomains = connector_parsedomains(vbuf_tostring(v));
    if (c->localdomains == nullptr)
      return -1;
  }
  if (ips) {
    section_text(s, CONF_CONNECTOR_LOCALIPS, &v);
    c->localips = connector_parseips(vbuf_tostring(v));
    if (c->localips == nullptr)
      return -1;
  }
  if (domains != ips) {
    CLOG(c, XL_ERROR, "Connector %s must use both LOCALDOMAINS and LOCALIPS, or neither", c->name);
    return -1;
  }
  return 0;
}

int check_rules(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  if (section_text(s, CONF_CONNECTOR_MASQUERADE, &v) && connector_parse_masquerade(c, vbuf_tostring(v)) != 0)
    return -1;

  pbuf_t *values = connector_values(s, CONF_CONNECTOR_PLUGIN);
  if (pbuf_size(values) > 0) {
    int flags = 0;
    // A null result means a plugin could not be loaded and fails the section in every mode. The
    // flags come back from the loaded plugins; bit 0x1 tells that one of them wants
    // before_route().
    c->plugins = connector_loadplugins(c, values, &flags);
    if (c->plugins == nullptr) {
      pbuf_free(values);
      return -1;
    }
    if ((flags & 0x1) != 0) {
      CLOG(c, XL_DEBUG, "Connector %s uses plugin call before_route()", c->name);
      cr->flags[1] |= CONNF2_ROUTE_WORKER;
    }
  }
  pbuf_free(values);

  // The table pairs each key with the member it fills, so both pools share one loop. The pools are
  // looked up, not created: the connector borrows the pointer, and connector_clear only sets it to
  // null.
  struct {
    int key;
    satpool_t *connector_t::*field;
  } const pools[] = {{CONF_CONNECTOR_SATPOOL_CREATE, &connector_t::satpool_create},
                     {CONF_CONNECTOR_SATPOOL_CREATE_IN, &connector_t::satpool_create_in}};
  for (const auto &p : pools) {
    if (!section_text(s, p.key, &v) || vbuf_length(v) == 0)
      continue;
    c->*p.field = satpool_find(vbuf_tostring(v));
    if (c->*p.field == nullptr) {
      CLOG(c, XL_ERROR, "Connector %s, can't find satpool %s", c->name, vbuf_tostring(v));
      return -1;
    }
  }
  values = connector_values(s, CONF_CONNECTOR_SATPOOL_LOOKUP);
  c->satpool_lookup = connector_findsatpools(c, values);
  pbuf_free(values);
  values = connector_values(s, CONF_CONNECTOR_SATPOOL_LOOKUP_IN);
  c->satpool_lookup_in = connector_findsatpools(c, values);
  pbuf_free(values);

  // When both options are present the flag wins: FAILOVER_ALL is dropped here, before
  // connectors_check_references would look up its target.
  if (section_long(s, CONF_CONNECTOR_FAILOVER_ALL_TO_SELF, 0) > 0) {
    cr->flags[1] |= CONNF2_FAILOVER_ALL_TO_SELF;
    if (c->failover_all != nullptr) {
      CLOG(c, XL_ERROR,
           "%s Options FAILOVER_ALL and FAILOVER_ALL_TO_SELF are mutually exclusive, and can't both be set. "
           "FAILOVER_ALL ignored.",
           c->name);
      kjo_free(c->failover_all);
      c->failover_all = nullptr;
      creation_fail_in_test(cr);
    }
  }
  return cr->failed ? -1 : 0;
}

// The last two values fall back to the TON and NPI of the default outgoing source address, which
// are -1 if nothing has set them since connector_clear. The keys that set that address must
// therefore have been read by now.
int check_numbering(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  const addressinfo_t &source = c->addressinfo[ADDR_DEFAULT][ADDR_SOURCE][ADDR_OUT];
  const struct {
    int key;
    int index;
    int defval;
  } values[] = {{CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_TON, 0, c->tonnpi_values[0]},
                {CONF_CONNECTOR_AUTOMATICTONNPI_SHORTCODE_NPI, 1, c->tonnpi_values[1]},
                {CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_TON, 2, c->tonnpi_values[2]},
                {CONF_CONNECTOR_AUTOMATICTONNPI_ALPHANUMERIC_NPI, 3, c->tonnpi_values[3]},
                {CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_TON, 4, source.ton},
                {CONF_CONNECTOR_AUTOMATICTONNPI_DEFAULT_NPI, 5, source.npi}};
  for (const auto &k : values)
    c->tonnpi_values[k.index] = (int)section_long(s, k.key, k.defval);

  // The protocol's answer is the default of DLR_SUPPORT; for mail it is
  // the DSN bit of the flag word being built, not of the one in use.
  bool supported = c->protocol == PROTOCOL_SMTP ? (cr->flags[0] & CONNF_DSN) != 0 : connector_dlrsupport(c) != 0;
  if (supported)
    cr->flags[1] |= CONNF2_DLR_SUPPORT;
  else
    cr->flags[1] &= ~CONNF2_DLR_SUPPORT;
  // The key has the last word in both directions: a positive value sets the bit, 0 or less clears
  // it, and an absent key leaves the protocol's answer from above.
  connector_set_flag(s, CONF_CONNECTOR_DLR_SUPPORT, &cr->flags[1], CONNF2_DLR_SUPPORT);
  return 0;
}

int check_wappush(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  if (section_long(s, CONF_CONNECTOR_AUTOWAPPUSH_IN, 0) <= 0)
    return 0;
  static const char pattern[] = "(\\s|^)(https?://[\\S]+)";
  // One pattern is compiled twice, for plain bytes and for UTF-8 text, since PCRE2 fixes that
  // choice at compile time. The second group is the address, which must stand at the start or
  // after white space. If a compile fails, an earlier result is already in the connector and is
  // released along with it.
  for (int utf : {0, 1}) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     utf ? PCRE2_UTF : 0, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      CLOG(c, XL_ERROR, "AUTOWAPPUSH_IN value gives regexp parse error `%s' at %ld.",
           reinterpret_cast<const char *>(message), (long)offset);
      return -1;
    }
    (utf ? c->wap_regexp_in_utf8 : c->wap_regexp_in) = code;
  }
  return 0;
}

int check_driver_settings(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  if (c->protocol == PROTOCOL_SMPP) {
    // An absent SMPPTZ takes the global value, while a present but empty one leaves `tz` null and
    // so switches the global one off for this connector.
    if (!section_text(s, CONF_CONNECTOR_SMPPTZ, &v)) {
      vbuf_init(v);
      vbuf_appendbuf(v, &cr->smpptz);
    }
    kjo_free(c->tz);
    c->tz = vbuf_length(v) > 0 ? xstrdup(vbuf_tostring(v)) : nullptr;
  } else if (section_found(s, CONF_CONNECTOR_SMPPTZ))
    connector_valid_option(cr, CONF_CONNECTOR_SMPPTZ, 0, PROTO(PROTOCOL_SMPP));

  // get_speed answers -1 for a rate it does not know. The default is restored before the failure
  // mark, so the connector holds a usable rate either way.
  if (c->protocol == PROTOCOL_GSM && c->modem_bps > 0 && get_speed(c->modem_bps) == -1) {
    CLOG(c, XL_ERROR, "Connector %s has invalid MODEM_BPS value %d, using the default %d", c->name, c->modem_bps, 9600);
    c->modem_bps = 9600;
    creation_fail_in_test(cr);
    if (cr->failed)
      return -1;
  }

  bool library = section_text(s, CONF_CONNECTOR_LIBRARY, &v) && vbuf_length(v) > 0;
  if (library && connector_valid_option(cr, CONF_CONNECTOR_LIBRARY, 0, PROTO(PROTOCOL_DLL))) {
    vbuf_t *config = vbuf_create(64, 0);
    bool has_config = section_text(s, CONF_CONNECTOR_LIBRARY_CONFIG, &config);
    kjo_free(c->libraryconfig);
    c->libraryconfig = has_config ? xstrdup(vbuf_tostring(config)) : nullptr;
    // connector_openlibrary reports success with a non-zero value, the reverse of the check
    // functions. The configuration text is stored in the connector before the call, so the pointer
    // handed over does not depend on the scratch buffer.
    int ok = connector_openlibrary(c, vbuf_tostring(v), c->libraryconfig);
    vbuf_destroy(config);
    if (!ok)
      return -1;
  } else if (c->protocol == PROTOCOL_DLL && !library) {
    CLOG(c, XL_ERROR, "No LIBRARY specified for DLL connector %s, exiting", c->name);
    return -1;
  }
  return 0;
}

// A URL handler whose library could not be loaded (missing, not a library,
// a script without PERL_SERVER, a line without its three parts) fails the
// connector in test mode, as a plugin's or a driver's library does; a
// library without the named function only leaves its handler out.
void check_urlhandler_libraries(creation_t *cr, pbuf_t *records)
{
  for (int i = 0; i < pbuf_size(records); i++) {
    auto *record = static_cast<http_pluginconfig_t *>(pbuf_getat(records, i));
    // Both marks are needed: a record that is unusable but has a language is one whose library was
    // found, and it is passed over.
    if (record == nullptr || (record->flags & HTTP_PLUGINCONFIG_UNUSABLE) == 0 ||
        record->lang != HTTP_PLUGIN_LANG_NONE)
      continue;
    CLOG(cr->connector, XL_ERROR, "%s URLHANDLER for `%s': library `%s' can not be loaded", cr->connector->name,
         record->prefix != nullptr ? record->prefix : "", record->filename != nullptr ? record->filename : "");
    creation_fail_in_test(cr);
  }
}

// The parsed handlers are handed out through `urlhandlers` rather than put in the connector. They
// belong to the caller from then on, also when a later check in here returns -1.
int check_maps_and_limits(conf_section_t *s, creation_t *cr, pbuf_t **urlhandlers)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  pbuf_t *values = connector_values(s, CONF_CONNECTOR_URLHANDLER);
  if (pbuf_size(values) > 0) {
    if (c->type == CONNECTOR_TYPE_INCOMING && c->protocol != PROTOCOL_HTTP) {
      CLOG(c, XL_ERROR, "Invalid option URLHANDLER on connector %s, supported for incoming HTTP only", c->name);
      creation_fail_in_test(cr);
    } else {
      *urlhandlers = connector_parse_urlhandlers(values);
      check_urlhandler_libraries(cr, *urlhandlers);
    }
  }
  pbuf_free(values);
  if (cr->failed)
    return -1;

  if (section_text(s, CONF_CONNECTOR_ERRORCODE_MAP, &v) && vbuf_length(v) > 0) {
    // The map is created first and thrown away if the file can't be read, so outside test mode the
    // connector has either a completely read map or none.
    c->errorcode_map = map_create(MAP_INT);
    if (map_read(c->errorcode_map, vbuf_tostring(v)) != 0) {
      map_free(c->errorcode_map);
      c->errorcode_map = nullptr;
      creation_fail_in_test(cr);
      if (cr->failed)
        return -1;
    }
  }
  // Both values go back to 0 after a parse error, and connector_resetretry creates an error filter
  // only when both are above 0. The limit is then off.
  if (section_text(s, CONF_CONNECTOR_ERROR_LIMIT, &v) && connector_parse_error_limit(c, vbuf_tostring(v)) != 0) {
    c->error_limit_interval = c->error_limit_maxcount = 0;
    creation_fail_in_test(cr);
    if (cr->failed)
      return -1;
  }
  int n = 0;
  if (connector_set_int2(s, cr, CONF_CONNECTOR_USSD_SERVICE_OP, CONN_OUT_ONLY, PROTO(PROTOCOL_SMPP), &n)) {
    if (n < 0 || n > 255) {
      CLOG(c, XL_ERROR, "%s Value %d for USSD_SERVICE_OP is invalid, must be between 0 and 255.", c->name, n);
      creation_fail_in_test(cr);
      if (cr->failed)
        return -1;
    } else
      c->smpp_ussd_service_op = n;
  }
  // A value outside 0 to 7, say 9, is replaced by 0 outside test mode. USSD_SERVICE_OP above
  // behaves differently: a bad value there leaves the field as it was.
  if (connector_set_int2(s, cr, CONF_CONNECTOR_DLR_TEXT_FORMAT, 0, PROTO(PROTOCOL_SMPP), &n)) {
    if (n < 0 || n > 7) {
      CLOG(c, XL_ERROR, "%s Value %d for DLR_TEXT_FORMAT is invalid, must be between 0 and 7.", c->name, n);
      creation_fail_in_test(cr);
      if (cr->failed)
        return -1;
      n = 0;
    }
    c->dlr_text_format = n;
  }
  // A list that does not compile fails the section in every mode, as going on without it would let
  // every destination address through.
  values = connector_values(s, CONF_CONNECTOR_VALID_DESTADDR_IN);
  if (pbuf_size(values) > 0) {
    c->valid_destaddr_in = connector_compile_regexplist(c, values);
    if (c->valid_destaddr_in == nullptr) {
      pbuf_free(values);
      return -1;
    }
  }
  pbuf_free(values);
  values = connector_values(s, CONF_CONNECTOR_NOTIFY);
  if (pbuf_size(values) > 0)
    c->notifiers = notifier_create_from_list(c, values);
  pbuf_free(values);
  if (section_text(s, CONF_CONNECTOR_FLOOD, &v)) {
    c->flood_filter = flood_from_string(vbuf_tostring(v));
    if (c->flood_filter == nullptr) {
      CLOG(c, XL_ERROR, "%s invalid FLOOD value `%s'", c->name, vbuf_tostring(v));
      return -1;
    }
  }
  connector_set_csm(s, cr);
  return cr->failed ? -1 : 0;
}

// Every value a connector key can refer to by name: another connector or
// a connector group.
void check_reference(connector_t *c, const char *option, const char *target, int *rc)
{
  // An unset option refers to nothing and is fine. An unknown target lowers *rc to -1 but changes
  // nothing in the connector, so outside test mode it is only a warning.
  if (target == nullptr || target[0] == '\0')
    return;
  if (connector_getbyname(target) != nullptr || connectorgroup_get(target) != nullptr)
    return;
  logserver_flush();
  CLOG(c, XL_WARNING, "%s %s target `%s' not found", c->name, option, target);
  *rc = -1;
}

void connector_proxy_ok(connector_t *c, int *rc)
{
  if (c->proxies == nullptr)
    return;
  for (int i = 0; i < pbuf_size(c->proxies->entries); i++) {
    auto *e = static_cast<proxyentry_t *>(pbuf_getat(c->proxies->entries, i));
    // A name that is not found is passed over; only an existing connector of the wrong direction
    // is an error.
    connector_t *target = e != nullptr ? connector_getbyname(e->name) : nullptr;
    if (target != nullptr && target->type != CONNECTOR_TYPE_OUTGOING) {
      logserver_flush();
      CLOG(c, XL_ERROR, "%s PROXY target %s must have TYPE=OUTGOING", c->name, e->name);
      *rc = -1;
    }
  }
}

// Can only be judged once all sections and groups exist, because a target may be defined later in
// the configuration than the connector that names it. *rc is never raised again, so one bad
// reference marks the whole pass.
static void connector_isok(connector_t *c, int *rc)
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
  // The hold and forced-closed marks are taken from the live words, not from the copies made in
  // reset_connector. If an operator holds the connector while its section is being read, the hold
  // survives. Leaving out CONNF2_GONE is what brings back a connector that
  // connector_reset_instances had marked at the start of the pass.
  connector_t *c = cr->connector;
  mutex_guard hold(c->flaglock);
  // The operator's marks may have changed while the section was read.
  // Stored atomically: connector_getflags reads a word without the lock.
  __atomic_store_n(&c->flags, (cr->flags[0] & ~CONNF_HOLD) | (c->flags & CONNF_HOLD), __ATOMIC_RELEASE);
  __atomic_store_n(&c->flags2,
                   (cr->flags[1] & ~(CONNF2_FORCED_CLOSED | CONNF2_GONE)) | (c->flags2 & CONNF2_FORCED_CLOSED),
                   __ATOMIC_RELEASE);
  __atomic_store_n(&c->flags3, cr->flags[2], __ATOMIC_RELEASE);
}

} // namespace

/* ---- the pass state's failure marks ---- */

void creation_fail(creation_t *cr)
{
  // The two marks have different lifetimes: `failed` concerns the current section and is cleared
  // for the next one, while `rc` stays at -1 for the rest of the pass.
  cr->failed = 1;
  cr->rc = -1;
}

// Outside test mode this does nothing, so a caller has to put a usable value in place itself and
// go on.
void creation_fail_in_test(creation_t *cr)
{
  if (cr->test)
    creation_fail(cr);
}

/* ---- the validity rule and the key setters ---- */

void add_proto(vbuf_t *buffer, int protomask, int protocol)
{
  if ((protomask & PROTO(protocol)) == 0)
    return;
  if (vbuf_length(buffer) > 0)
    vbuf_append(buffer, " and ");
  vbuf_append(buffer, connector_protocol_name(protocol));
}

// Direction is tested before protocol, and a 0 for either argument means no restriction. In test
// mode a refusal lowers only `rc`, not `failed`, so the section is read to its end and further
// mistakes are reported in the same run.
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

// Three outcomes: an absent key leaves the bit at its default, a positive value sets it, and 0 or
// less clears it. The word is normally one of cr->flags, not the live word of the connector.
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

int connector_set_flag2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int *word, int bit)
{
  if (!section_found(s, key) || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  connector_set_flag(s, key, word, bit);
  return 1;
}

// An absent key frees the field and leaves it null. connector_set_string2 differs here: it leaves
// the field alone when the key is absent or refused, so a default put there earlier survives.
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

// The text is already in the buffer when the key turns out to be refused, so the buffer is emptied
// again; otherwise the caller would go on with a value that does not apply.
int connector_set_vbuf2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, vbuf_t *buffer)
{
  bool found = section_text(s, key, &buffer);
  if (found && !connector_valid_option(cr, key, inout, protomask)) {
    vbuf_init(buffer);
    return 0;
  }
  return found;
}

// *field is written only when 1 is returned. Callers rely on that to keep a default, or to check
// the range of a local value before storing it.
int connector_set_int2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int *field)
{
  int found = 0;
  long v = dynconf3_section_get_long_value_or_empty(s, (conf_name_t)key, 0, &found);
  if (!found || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  *field = (int)v;
  return 1;
}

int connector_set_option(conf_section_t *s, creation_t *cr, int key, int optionkey)
{
  vbuf_t *v = cr->vbuf;
  if (!section_text(s, key, &v))
    return 0;
  yrp_option_add2(&cr->connector->oh_default, optionkey, vbuf_notnull(v), vbuf_length(v));
  return 1;
}

// Presence and validity are settled before connector_set_option reads the text, so a refused key
// never reaches the option set.
int connector_set_option2(conf_section_t *s, creation_t *cr, int key, int inout, int protomask, int optionkey)
{
  if (!section_found(s, key) || !connector_valid_option(cr, key, inout, protomask))
    return 0;
  return connector_set_option(s, cr, key, optionkey);
}

// Goes to `oh_forced`, apart from the defaults that connector_set_option fills.
void connector_set_foption(conf_section_t *s, creation_t *cr, int key, int optionkey)
{
  vbuf_t *v = cr->vbuf;
  if (section_text(s, key, &v))
    yrp_option_add2(&cr->connector->oh_forced, optionkey, vbuf_notnull(v), vbuf_length(v));
}

// The current value serves as the default, so the field must hold something meaningful before the
// call.
void connector_update_if_set(conf_section_t *s, int key, int *field)
{
  *field = (int)dynconf3_section_get_long_value(s, (conf_name_t)key, *field);
}

// The caller owns the list and must free it with pbuf_free, which also destroys the buffers in it.
// An absent key gives an empty list, so callers test pbuf_size.
pbuf_t *connector_values(conf_section_t *s, int key)
{
  pbuf_t *values = pbuf_create(2, 0, reinterpret_cast<pbuf_func_free_t>(vbuf_destroy));
  dynconf3_section_append_pbuf(s, (conf_name_t)key, CONF_TYPE_STRING, values);
  return values;
}

/* ---- the pass ---- */

int connector_parse_charcode(connector_t *connector, const char *key, const char *text)
{
  // Codes of 0 and above are valid. A negative result is logged and passed on, so the caller must
  // not store it as a charcode without looking.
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

// The mark half of a mark-and-sweep: connector_createall calls this for every connector before
// reading the sections. A section that is still there sets the instances and clears the mark
// through publish_flags; what is still marked afterwards has no section any more.
void connector_reset_instances(connector_t *connector)
{
  if (connector == nullptr)
    return;
  // publish_flags rewrites the same word under this lock from a value it has just read, so setting
  // the bit outside the lock could be lost. The atomic operations are for readers that take no
  // lock.
  mutex_guard hold(connector->flaglock);
  __atomic_store_n(&connector->instances, 0, __ATOMIC_RELAXED);
  __atomic_fetch_or(&connector->flags2, CONNF2_GONE, __ATOMIC_RELEASE);
}

// Acts on a connector that is gone from the configuration or was forced closed; others return at
// once. The record itself is kept, only its queue is moved.
void connector_reroute_if_gone(connector_t *connector)
{
  if (connector == nullptr || (connector_getflags(connector, 1) & (CONNF2_GONE | CONNF2_FORCED_CLOSED)) == 0)
    return;
  CLOG(connector, XL_INFO, "%s connector removed from config", connector->name);
  mutex_lock(connector->reroutelock);
  connector->last_reroute = 0;
  mutex_unlock(connector->reroutelock);
  connector_reroute_queue(connector, 1);
}

void connector_reroute_if_needed(void)
{
  // The main loop's call may meet a refresh run by an administration
  // command, which can grow the registry: the walk goes over a copy.
  pbuf_t *all = connectors_snapshot();
  for (int i = 0; i < pbuf_size(all); i++)
    connector_reroute_if_gone(static_cast<connector_t *>(pbuf_getat(all, i)));
  pbuf_free(all);
}

void connectors_check_references(int *rc)
{
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    // Connectors without a section keep their old references, which may name others that are gone
    // as well, so they are left out.
    if (c != nullptr && (connector_getflags(c, 1) & CONNF2_GONE) == 0)
      connector_isok(c, rc);
  }
}

// Run after a successful re-read, so that running instances pick up the new retry scheme and error
// limit without a reconnect. The child lock is held for the whole walk.
void connector_resetretry(connector_t *connector)
{
  if (connector == nullptr)
    return;
  mutex_guard hold(connector->childlock);
  for (int i = 0; i < pbuf_size(connector->children); i++) {
    auto *cc = static_cast<connectorchild_t *>(pbuf_getat(connector->children, i));
    if (cc == nullptr)
      continue;
    CCLOG(cc, XL_DEBUG2, "level %d command %d error %d", cc->lastlevel, cc->lastcommand, cc->lasterror);
    // A new retry scheme applies to the last failure; the count of
    // failed connects goes on.
    int failed = cc->failedconnects;
    connector_update_retries(cc, cc->lastlevel, cc->lastcommand, cc->lasterror);
    cc->failedconnects = failed;
    // A filter is built from the limits it was created with, so it is replaced, which also starts
    // its count afresh. With either limit at 0 the pointer stays null.
    error_filter_free(cc->error_limit);
    cc->error_limit = nullptr;
    if (connector->error_limit_interval > 0 && connector->error_limit_maxcount > 0)
      cc->error_limit = error_filter_create(connector->error_limit_interval, connector->error_limit_maxcount);
  }
}

// Called for each CONNECTOR section. It runs the steps in a fixed order, stops at the first
// failure, and then either publishes the result, or removes a new connector, or keeps an existing
// one with what was read.
void connector_createone(const char *name, conf_section_t *s, void *arg)
{
  auto *cr = static_cast<creation_t *>(arg);
  if (dynconf3_section_get_long_value_without_inheritance(s, CONF_CONNECTOR_VIRTUAL, 0) > 0) {
    // A template for other sections only.
    if (connector_getbyname2(name, 1) != nullptr)
      xlog(XF_GENERAL + XL_WARNING, "%s: added keyword VIRTUAL to existing connector %s is not supported\n",
           __func__, name);
    // No flags are published on this path, so an existing connector keeps the gone mark and has
    // its queue rerouted at the end of the pass. The key is read without inheritance above, or
    // every section based on a template would count as one itself.
    return;
  }
  connector_t *c = connector_getbyname2(name, 1);
  cr->isnew = c == nullptr;
  if (c == nullptr)
    c = connector_create(name);
  // These fields belong to one section and must be reset here, since the pass state is shared by
  // all of them. `rc` is left alone so that an earlier failure is not forgotten.
  cr->connector = c;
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
  c->separator = xstrdup(" ");

  bool ok = read_logging(s, cr) == 0 && read_identity(s, cr) == 0 && read_endpoint(s, cr) == 0 &&
            read_tls(s, cr) == 0;
  if (ok && c->protocol == PROTOCOL_SMTP) {
    // Mail gets a fixed limit, so the -1 test at the end does not apply unless a key puts -1 back.
    // The 300 seconds for a mail exchanger become the default that check_idletimeout works from.
    c->maxmessagelength = 30000;
    if ((cr->flags[0] & CONNF_MX) != 0)
      c->idletimeout = 300;
  }
  ok = ok && check_interfaceversion(s, cr) == 0;
  if (ok)
    connector_read_keys(s, cr);
  // The order matters: check_modem before check_keepalive for the instance count, check_users
  // before check_access for `users_loaded`, check_msgtype before check_mail_addresses, and
  // check_keepalive before check_idletimeout.
  ok = ok && !cr->failed && check_modem(s, cr) == 0 && check_users(s, cr) == 0 && check_access(s, cr) == 0 &&
       check_keepalive(s, cr) == 0 && check_credentials(s, cr) == 0 && check_msgtype(s, cr) == 0 &&
       check_window(s, cr) == 0 && check_longmessage(s, cr) == 0 && check_mail_addresses(s, cr) == 0 &&
       check_mapping(s, cr) == 0 && check_modes(s, cr) == 0 && check_idletimeout(s, cr) == 0 &&
       check_throughput(s, cr) == 0;
  if (ok) {
    connector_set_xauth(s, cr);
    ok = !cr->failed;
  }
  pbuf_t *urlhandlers = nullptr;
  ok = ok && check_local(s, cr) == 0 && check_rules(s, cr) == 0 && check_numbering(s, cr) == 0 &&
       check_wappush(s, cr) == 0 && check_driver_settings(s, cr) == 0 &&
       check_maps_and_limits(s, cr, &urlhandlers) == 0;
  if (ok) {
    connector_check_auth(s, cr);
    ok = !cr->failed;
  }
  if (ok) {
    // The list is given up here whatever the result, so the pointer is cleared and the clean-up
    // below does not free it a second time. The call is also made with a null list when the
    // section has no URLHANDLER, because the handler set survives connector_clear and must hear of
    // that.
    ok = connector_set_pluginconfigs(c, &c->urlhandlers, urlhandlers) == 0;
    urlhandlers = nullptr;
  }
  if (urlhandlers != nullptr) {
    // Records parsed for a section that failed before the merge.
    for (int i = 0; i < pbuf_size(urlhandlers); i++)
      http_pluginconfig_free(static_cast<http_pluginconfig_t *>(pbuf_getat(urlhandlers, i)));
    pbuf_free(urlhandlers);
  }
  if (ok && cr->failed)
    ok = false;
  if (ok && c->maxmessagelength == -1) {
    // Outgoing HTTP has no length limit per part: the product saturates.
    int64_t total = (int64_t)c->longmessage * c->messagelength;
    // With LONGMESSAGE=4 and 160 characters per part the limit is 640. The multiplication is done
    // in 64 bits, as 255 parts of a very large MESSAGELENGTH would not fit an int.
    c->maxmessagelength = total > INT_MAX ? INT_MAX : (int)total;
  }

  // A new connector was never added to the registry, so it can simply be freed; the pass state's
  // pointer is cleared first. An existing one may have sessions and queued messages, so it stays,
  // and its flags are published, which also takes off the gone mark.
  if (!ok) {
    creation_fail(cr);
    if (cr->isnew) {
      CLOG(c, XL_WARNING, "removing incorrect connector `%s'", name);
      cr->connector = nullptr;
      connector_free(c);
      return;
    }
    publish_flags(cr);
    return;
  }
  publish_flags(cr);
  if (cr->isnew) {
    // The saved state is loaded before the connector is added, so that other threads can't find it
    // by name in a half-prepared condition.
    connectorstate_load(c);
    connector_add(c);
  } else
    connector_resetretry(c);
}

// One pass from start to end: mark all connectors, read the globals, read the sections, reroute
// what was left marked, then groups and references. It returns 1 only in test mode with a failure;
// otherwise bad sections are logged and the result is 0.
int connector_createall(dynconf3_t *dc3, int update, int test)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  creation_t cr;
  creation_init(&cr, dc3, update, test);
  connector_init();
  if (connectors == nullptr)
    connectors = pbuf_create(16, 0, reinterpret_cast<pbuf_func_free_t>(connector_free));
  // Has to be finished before the first section is read, since a section clears the mark of its
  // own connector. Plugins are unloaded here and loaded again by check_rules.
  for (int i = 0; i < pbuf_size(connectors); i++) {
    auto *c = static_cast<connector_t *>(pbuf_getat(connectors, i));
    connector_reset_instances(c);
    connector_unload_plugins(c);
  }
  // Comes before the sections because their steps take these values as defaults, for example the
  // global key file in read_tls or SMPPTZ in check_driver_settings.
  read_globals(&cr);
  // Drivers' global settings (UCP's maps and report texts) come from this
  // configuration.
  connector_drivers_configure(dc3);
  dynconf3_foreach_section(dc3, CONF_SECTION_CONNECTOR, connector_createone, &cr);
  // Waits until every section has been handled, as only then is a remaining gone mark certain to
  // mean a missing section.
  for (int i = 0; i < pbuf_size(connectors); i++)
    connector_reroute_if_gone(static_cast<connector_t *>(pbuf_getat(connectors, i)));
  if (connectorgroup_create_all(dc3, test) != 0)
    cr.rc = -1;
  // Follows the creation of the groups, because a reference may name a group as well as a
  // connector.
  connectors_check_references(&cr.rc);
  if (!test)
    connector_routing_reconfigured();
  int result = 0;
  // Without `test`, a negative rc changes nothing here: orphaned messages are rerouted and the
  // drivers are told that the configuration is complete.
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
    connector_drivers_configured();
  }
  creation_destroy(&cr);
  return result;
}
