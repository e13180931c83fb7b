/*
 * connector_protocols.cpp - the per-protocol decisions of the
 * configuration pass: which PROTOCOL keyword selects which protocol and
 * driver, which direction a connector may have, the defaults a protocol
 * brings, and how ADDRESS and SUBADDRESS become the endpoint.
 *
 * Protocol, sub-protocol, direction and driver slots are fixed when a
 * connector is created; the defaults are applied again on every pass,
 * before any other key of the section is read, so a key removed from the
 * section falls back to its protocol's default.
 */
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "registry/registry.h"
#include "connector_services.h"
#include "connector_driver.h"
#include "scoped.h"
#include "connector_config.h"
#include "cimd2.h"
#include "gsm.h"
#include "http.h"
#include "mms.h"
#include "ois.h"
#include "plugin.h"
#include "refresh.h"
#include "smpp.h"
#include "smtp.h"
#include "ucp.h"
#include "url.h"
#include "xtime.h"
#include "yrpio.h"
#include "zuo.h"

namespace {

// One PROTOCOL keyword: the protocol it selects and that protocol's driver
// table (NULL: no driver of its own).
struct protocol_row {
  // Compared with strcmp, so PROTOCOL has to be written exactly as here, capitals included.
  const char *keyword;
  int protocol;
  int subprotocol;
  const connector_driver_t *driver;
  bool tls; /* the connection is wrapped in TLS from the start */
};

// Rows may share a driver table, and a keyword that differs only in its TLS wrapping has a row of
// its own: SMPP and SMPPS select the same protocol and driver, and only the second sets tls. A new
// protocol number also needs its name in protocol_names and, where it applies, its place in
// http_family and windowed.
const protocol_row protocol_rows[] = {
    {"ZUO", PROTOCOL_ZUO, SUBPROTOCOL_DEFAULT, &zuo_driver, false},
    {"YRP", PROTOCOL_YRP, SUBPROTOCOL_DEFAULT, &yrp_driver, false},
    {"HTTP", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, &http_driver, false},
    {"HTTP-SWAPCOM", PROTOCOL_HTTP, SUBPROTOCOL_SWAPCOM, &http_driver, false},
    {"HTTP-MOBILEWAY", PROTOCOL_HTTP, SUBPROTOCOL_MOBILEWAY, &http_driver, false},
    {"HTTP-DYNAMIC", PROTOCOL_HTTP, SUBPROTOCOL_DYNAMIC, &http_driver, false},
    {"HTTP-SYNIVERSEHLR", PROTOCOL_HTTP, SUBPROTOCOL_SYNIVERSE_HLR, &http_driver, false},
    {"HTTP-TYNTECHLR", PROTOCOL_HTTP, SUBPROTOCOL_TYNTEC_HLR, &http_driver, false},
    {"HTTP-JSON", PROTOCOL_HTTP, SUBPROTOCOL_JSON, &http_driver, false},
    {"HTTPS", PROTOCOL_HTTP, SUBPROTOCOL_DEFAULT, &http_driver, true},
    {"SMTP", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, &smtp_driver, false},
    {"SMTPS", PROTOCOL_SMTP, SUBPROTOCOL_DEFAULT, &smtp_driver, true},
    {"CIMD2", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, &cimd2_driver, false},
    {"CIMD2S", PROTOCOL_CIMD2, SUBPROTOCOL_DEFAULT, &cimd2_driver, true},
    {"SMSCI", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, &cimd2_driver, false},
    {"SMSCIS", PROTOCOL_CIMD2, SUBPROTOCOL_SMSCI, &cimd2_driver, true},
    {"SMPP", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, &smpp_driver, false},
    {"SMPPS", PROTOCOL_SMPP, SUBPROTOCOL_DEFAULT, &smpp_driver, true},
    {"UCP", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, &ucp_driver, false},
    {"UCPS", PROTOCOL_UCP, SUBPROTOCOL_DEFAULT, &ucp_driver, true},
    {"OIS", PROTOCOL_OIS, SUBPROTOCOL_DEFAULT, &ois_driver, false},
    {"GSM", PROTOCOL_GSM, SUBPROTOCOL_DEFAULT, &gsm_driver, false},
    {"MM1", PROTOCOL_MM1, SUBPROTOCOL_DEFAULT, &mms_driver, false},
    {"EAIF", PROTOCOL_EAIF, SUBPROTOCOL_DEFAULT, &mms_driver, false},
    {"MM7", PROTOCOL_MM7, SUBPROTOCOL_DEFAULT, &mms_driver, false},
    {"MM7-TMOBILE", PROTOCOL_MM7, SUBPROTOCOL_TMOBILE, &mms_driver, false},
    {"PAP", PROTOCOL_PAP, SUBPROTOCOL_DEFAULT, &mms_driver, false},
    {"PAP-PPG", PROTOCOL_PAP, SUBPROTOCOL_PPG, &mms_driver, false},
    {"CMGPAP", PROTOCOL_CMGPAP, SUBPROTOCOL_DEFAULT, &mms_driver, false},
    {"DLL", PROTOCOL_DLL, SUBPROTOCOL_DEFAULT, &dll_driver, false},
    {"ROUTE", PROTOCOL_ROUTE, SUBPROTOCOL_DEFAULT, nullptr, false},
};

// Indexed by protocol number, so the order has to follow the values of the PROTOCOL_ constants.
// connector_protocol_name answers UNKNOWN for a number outside the table.
const char *const protocol_names[] = {"NONE", "YRP",  "HTTP", "SMTP", "UCP", "CIMD", "CIMD2",
                                      "TAP",  "SMPP", "OIS",  "GSM",  "ZUO", "cdr",  "FAX",
                                      "MM1",  "EAIF", "MM7",  "PAP",  "CMG", "DLL",  "ROUTE"};

// The protocols whose endpoint is an HTTP URL (its path and credentials
// are taken apart).
bool http_family(int protocol)
{
  // Membership has effects in several places: connector_setaddress splits the URL and asks for no
  // port, connector_keep_endpoint repeats that split, and connector_set_xauth settles on BASIC.
  switch (protocol) {
  case PROTOCOL_HTTP:
  case PROTOCOL_DLL:
  case PROTOCOL_MM1:
  case PROTOCOL_EAIF:
  case PROTOCOL_MM7:
  case PROTOCOL_PAP:
  case PROTOCOL_CMGPAP:
    return true;
  default:
    return false;
  }
}

bool windowed(int protocol)
{
  // In connector_protocol_defaults these protocols start with character code 1 for outgoing text
  // and with ton and npi 0 for outgoing addresses.
  return protocol == PROTOCOL_UCP || protocol == PROTOCOL_CIMD2 || protocol == PROTOCOL_SMPP ||
         protocol == PROTOCOL_OIS;
}

void set_text(char **field, const char *text)
{
  // The old text is freed before the new one is copied, so text must not point into the field's
  // present value.
  kjo_free(*field);
  *field = xstrdup(text);
}

void set_addressinfo(connector_t *c, int side, int direction, int ton, int npi)
{
  c->addressinfo[ADDR_DEFAULT][side][direction].ton = ton;
  c->addressinfo[ADDR_DEFAULT][side][direction].npi = npi;
}

// An endpoint's path and host, and its credentials as default options.
void take_endpoint(connector_t *c, const url_t *url)
{
  set_text(&c->url, vbuf_notnull(&url->path));
  set_text(&c->urlhost, vbuf_notnull(&url->host));
  // Deleting first makes a second call replace the option instead of adding to it: when SUBADDRESS
  // is taken after ADDRESS, its credentials win. A URL without credentials leaves the existing
  // options as they are.
  if (vbuf_length(&url->username) > 0) {
    connector_option_delete(c, YRP_KEY_USERNAME);
    connector_option_add(c, YRP_KEY_USERNAME, vbuf_tostring(&url->username));
  }
  if (vbuf_length(&url->password) > 0) {
    connector_option_delete(c, YRP_KEY_PASSWORD);
    connector_option_add(c, YRP_KEY_PASSWORD, vbuf_tostring(&url->password));
  }
}

// The address text as it may be logged (credentials masked).
std::string masked(const char *text)
{
  // The text is copied into a std::string so that a caller can use the result inside a log call
  // without freeing anything; the temporary lives until the end of that statement.
  vbuf_t m;
  vbuf_init0(&m);
  url_mask_text(text, &m);
  std::string s(vbuf_notnull(&m));
  vbuf_freeptr(&m);
  return s;
}

} // namespace

namespace {

// Calls fn once for every distinct driver table of the protocol rows.
template <typename F> void for_each_driver(F fn)
{
  // One slot for each row is enough, since there cannot be more distinct tables than rows.
  // mms_driver stands in seven rows and is still passed to fn once; the ROUTE row, which has no
  // driver, is skipped.
  const connector_driver_t *done[sizeof protocol_rows / sizeof protocol_rows[0]] = {};
  size_t n = 0;
  for (const protocol_row &row : protocol_rows) {
    const connector_driver_t *d = row.driver;
    if (d == nullptr || std::find(done, done + n, d) != done + n)
      continue;
    done[n++] = d;
    fn(d);
  }
}

} // namespace

void connector_drivers_configure(dynconf3_t *dc3)
{
  for_each_driver([dc3](const connector_driver_t *d) {
    if (d->configure != nullptr)
      d->configure(dc3);
  });
}

void connector_drivers_configured(void)
{
  for_each_driver([](const connector_driver_t *d) {
    if (d->configured != nullptr)
      d->configured();
  });
}

const char *connector_protocol_name(int protocol)
{
  if (protocol < 0 || protocol >= (int)(sizeof protocol_names / sizeof protocol_names[0]))
    return "UNKNOWN";
  return protocol_names[protocol];
}

// Looks the keyword up in protocol_rows and stores protocol, sub-protocol and driver on the
// connector. HTTPS, for example, gives PROTOCOL_HTTP with the default sub-protocol and sets
// cr->wantssl. An unknown keyword leaves PROTOCOL_NONE behind and returns -1.
int connector_setprotocol(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_PROTOCOL, &v, &found);
  if (!found) {
    CLOG(c, XL_ERROR, "PROTOCOL is missing, connectorname %s, exiting", c->name);
    return -1;
  }
  const char *keyword = vbuf_tostring(v);
  for (const protocol_row &row : protocol_rows) {
    if (strcmp(row.keyword, keyword) != 0)
      continue;
    c->protocol = row.protocol;
    c->subprotocol = row.subprotocol;
    // The driver's set-up, once the direction is known too
    // (connector_setup_driver), installs its table; a table without one
    // stays as installed here.
    c->driver = row.driver;
    if (row.tls)
      cr->wantssl = 1;
    return 0;
  }
  if (strcmp(keyword, "HTTP-WS") == 0)
    CLOG(c, XL_ERROR,
         "Connector %s uses protocol HTTP-WS, which is no longer supported. Consider using PROTOCOL=DLL instead.",
         c->name);
  else
    CLOG(c, XL_ERROR, "Invalid protocol %s, connectorname %s, exiting", keyword, c->name);
  c->protocol = PROTOCOL_NONE;
  return -1;
}

void connector_setup_driver(connector_t *c)
{
  const connector_driver_t *d = c->driver;
  if (d != nullptr && d->setup != nullptr)
    d->setup(c);
}

// Must run after connector_setprotocol, since the protocol limits the direction: YRP cannot be
// outgoing, and GSM, ZUO, FAX and DLL cannot be incoming. A ROUTE connector is outgoing whatever
// TYPE says.
int connector_settype(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  if (c->protocol == PROTOCOL_ROUTE) {
    c->type = CONNECTOR_TYPE_OUTGOING;
    return 0;
  }
  vbuf_t *v = cr->vbuf;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_TYPE, &v, &found);
  if (found) {
    if (vbuf_strcmp(v, "INCOMING") == 0)
      c->type = CONNECTOR_TYPE_INCOMING;
    else if (vbuf_strcmp(v, "OUTGOING") == 0)
      c->type = CONNECTOR_TYPE_OUTGOING;
    else {
      CLOG(c, XL_ERROR, "unknown TYPE %s, connectorname %s, exiting", vbuf_tostring(v), c->name);
      return -1;
    }
  } else if (c->instances > 0) {
    // A missing TYPE is fatal only for a connector with instances. With none, the type keeps its
    // present value, and the checks below still apply to it.
    CLOG(c, XL_ERROR, "TYPE is missing, connectorname %s, exiting", c->name);
    return -1;
  }
  if (c->type == CONNECTOR_TYPE_OUTGOING && c->protocol == PROTOCOL_YRP) {
    CLOG(c, XL_ERROR, "Protocol %s cannot be OUTGOING, connectorname %s", connector_protocol_name(c->protocol),
         c->name);
    return -1;
  }
  if (c->type == CONNECTOR_TYPE_INCOMING &&
      (c->protocol == PROTOCOL_GSM || c->protocol == PROTOCOL_ZUO || c->protocol == PROTOCOL_FAX ||
       c->protocol == PROTOCOL_DLL)) {
    CLOG(c, XL_ERROR, "Protocol %s cannot be INCOMING, connectorname %s", connector_protocol_name(c->protocol),
         c->name);
    return -1;
  }
  return 0;
}

int connector_csm_possible(const connector_t *c)
{
  switch (c->protocol) {
  case PROTOCOL_UCP:
  case PROTOCOL_CIMD2:
  case PROTOCOL_SMPP:
    return 1;
  case PROTOCOL_HTTP:
    // For HTTP this is a list of exclusions: of the sub-protocols in protocol_rows, only the
    // default one and HTTP-DYNAMIC remain. A new HTTP sub-protocol therefore counts as able to use
    // CSM until it is named here.
    return c->subprotocol != SUBPROTOCOL_MOBILEWAY && c->subprotocol != SUBPROTOCOL_SWAPCOM &&
           c->subprotocol != SUBPROTOCOL_SYNIVERSE_HLR && c->subprotocol != SUBPROTOCOL_TYNTEC_HLR &&
           c->subprotocol != SUBPROTOCOL_JSON;
  default:
    return 0;
  }
}

// Protocol and type must be settled before the call. Later steps overwrite earlier ones, so their
// order counts. An incoming HTTP connector first gets an idle timeout of 60 and ends with 30; SMPP
// first gets ton and npi 0 for outgoing destinations and ends with 1 and 1.
void connector_protocol_defaults(creation_t *cr)
{
  connector_t *c = cr->connector;
  bool out = c->type == CONNECTOR_TYPE_OUTGOING;
  bool in = c->type == CONNECTOR_TYPE_INCOMING;
  bool smsci = c->protocol == PROTOCOL_CIMD2 && c->subprotocol == SUBPROTOCOL_SMSCI;

  switch (c->protocol) {
  case PROTOCOL_HTTP:
    // This set is only a starting point: connector_charcode_defaults narrows it by the configured
    // character code, except for JSON, where it is left alone.
    c->supported_output_encodings =
        c->subprotocol == SUBPROTOCOL_JSON ? YRP_ENCODING_UTF8_JSON | YRP_ENCODING_HEX
                                           : YRP_ENCODING_UTF8 | YRP_ENCODING_LATIN1;
    break;
  case PROTOCOL_SMTP:
  case PROTOCOL_DLL:
    c->supported_output_encodings = YRP_ENCODING_UTF8 | YRP_ENCODING_LATIN1;
    break;
  case PROTOCOL_UCP:
  case PROTOCOL_OIS:
    c->supported_output_encodings = YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_UTF16;
    break;
  case PROTOCOL_CIMD2:
  case PROTOCOL_SMPP:
    c->supported_output_encodings = YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_UTF16 | YRP_ENCODING_LATIN1;
    break;
  case PROTOCOL_GSM:
    // The modem driver packs the septets itself: it takes GSM codes one per
    // byte, which recoding only makes for GSM_DEFAULT. Without that bit
    // every text would leave a modem as UCS-2, at 70 characters a part.
    c->supported_output_encodings = YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_GSM_PACKED | YRP_ENCODING_UTF16;
    break;
  case PROTOCOL_MM1:
  case PROTOCOL_EAIF:
  case PROTOCOL_MM7:
  case PROTOCOL_PAP:
  case PROTOCOL_CMGPAP:
    c->supported_output_encodings = YRP_ENCODING_UTF16 | YRP_ENCODING_LATIN1;
    break;
  case PROTOCOL_ROUTE:
    break;
  default:
    c->supported_output_encodings =
        YRP_ENCODING_UTF8 | YRP_ENCODING_UTF16 | YRP_ENCODING_LATIN1 | YRP_ENCODING_HEX;
    break;
  }
  if (c->protocol == PROTOCOL_HTTP &&
      (c->subprotocol == SUBPROTOCOL_SYNIVERSE_HLR || c->subprotocol == SUBPROTOCOL_TYNTEC_HLR))
    cr->flags[0] |= CONNF_NODLR;

  if (out) {
    if (c->protocol == PROTOCOL_HTTP)
      c->smscop = 3;
    if (c->protocol == PROTOCOL_SMTP) {
      // 3 is the code that connector_charcode_defaults ties to Latin-1.
      c->default_charcode_text_out = 3;
      cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
    }
    // The two directions mirror each other: an outgoing SMSCI connector waits for ">", and the
    // incoming side below has ">" as its prompt.
    if (smsci)
      set_text(&c->waitfor, ">");
  }
  if (in) {
    c->idletimeout = 60;
    if (smsci) {
      vbuf_init(&c->prompt);
      vbuf_append(&c->prompt, ">\n");
    }
  }
  CLOG(c, XL_DEBUG2, "Configuring connector %s, %s, protocol %s", c->name, in ? "incoming" : "outgoing",
       connector_protocol_name(c->protocol));

  c->tonnpi_values[0] = 3;
  c->tonnpi_values[1] = 0;
  c->tonnpi_values[2] = 5;
  c->tonnpi_values[3] = 0;
  if (windowed(c->protocol)) {
    c->default_charcode_text_in_soft = 1;
    c->default_charcode_text_out = 1;
    set_addressinfo(c, ADDR_SOURCE, ADDR_OUT, 0, 0);
    set_addressinfo(c, ADDR_DEST, ADDR_OUT, 0, 0);
  } else if (c->protocol == PROTOCOL_GSM)
    set_addressinfo(c, ADDR_DEST, ADDR_OUT, 0, 0);

  switch (c->protocol) {
  case PROTOCOL_YRP:
    cr->flags[0] |= CONNF_ALLOWROUTE;
    break;
  case PROTOCOL_HTTP:
    if (c->subprotocol == SUBPROTOCOL_MOBILEWAY)
      set_text(&c->xauth, "basic");
    c->idletimeout = 30;
    // INT_MAX amounts to no length limit for outgoing HTTP messages by default.
    if (out)
      c->messagelength = INT_MAX;
    break;
  case PROTOCOL_UCP:
    if (connector_driver(c)->load_maps != nullptr)
      connector_driver(c)->load_maps(c, vbuf_nonempty_string(&cr->ucp_merr_to_mers_map));
    break;
  case PROTOCOL_CIMD2:
    cr->flags[1] |= CONNF2_RELATIVE_VP;
    break;
  case PROTOCOL_SMPP:
    c->interfaceversion = 34;
    set_addressinfo(c, ADDR_DEST, ADDR_OUT, 1, 1);
    cr->flags[1] |= CONNF2_ALLOW_CUSTOM_OPTIONS_IN | CONNF2_ALLOW_CUSTOM_OPTIONS_OUT;
    break;
  case PROTOCOL_GSM:
    // Cleared where the other cases set their flags, so a bit left in cr->flags does not outlast
    // its key.
    cr->flags[2] &= ~CONNF3_GSMNOSCA_IN;
    break;
  case PROTOCOL_ZUO:
    c->idletimeout = 30;
    cr->flags[1] |= CONNF2_ALLOW_CUSTOM_OPTIONS_OUT;
    break;
  case PROTOCOL_MM7:
    // The interface version text is cleared with the rest of the section
    // on every pass, so its default is set on every pass too.
    set_text(&c->interfaceversion_str, c->subprotocol == SUBPROTOCOL_TMOBILE ? "REL-5-MM7-1-3" : "REL-5-MM7-1-2");
    c->default_msgtype = 7;
    break;
  case PROTOCOL_MM1:
  case PROTOCOL_EAIF:
  case PROTOCOL_PAP:
  case PROTOCOL_CMGPAP:
    c->default_msgtype = 7;
    break;
  default:
    break;
  }
}

int connector_outok(connector_t *c, const char *keyword)
{
  // The caller decides what a 0 costs; connector_setaddress, for one, fails the connector.
  if (c->type != CONNECTOR_TYPE_INCOMING)
    return 1;
  CLOG(c, XL_WARNING, "%s only used for outgoing connectors, connectorname %s, ignoring...", keyword, c->name);
  return 0;
}

// protomask is a union of PROTO() bits, one for each allowed protocol, and protonames is the same
// set in words for the log, so the two must be changed together. A refusal sets cr->rc only in a
// test run; otherwise the caller has to act on the 0.
int connector_validprotocol(creation_t *cr, connector_t *c, const char *option, int protomask,
                            const char *protonames)
{
  if ((protomask & PROTO(c->protocol)) != 0)
    return 1;
  CLOG(c, XL_ERROR, "%s %s can only be used with %s", c->name, option, protonames);
  if (cr->test)
    cr->rc = -1;
  return 0;
}

// Cases are tried from the special to the general: no address, the MX keyword, a ZUO path, an
// HTTP-like URL, and last an endpoint that needs a port. Each path leaves through done, which
// frees both buffers. *wantssl is raised but never cleared, so the caller has to initialise it.
int connector_setaddress(conf_section_t *s, creation_t *cr, int *wantssl)
{
  connector_t *c = cr->connector;
  // Both texts are needed at the same time, so they get buffers of their own instead of the shared
  // cr->vbuf.
  vbuf_t address, subaddress;
  vbuf_init0(&address);
  vbuf_init0(&subaddress);
  vbuf_t *p = &address;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_ADDRESS, &p, &found);
  int subfound = 0;
  p = &subaddress;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_SUBADDRESS, &p, &subfound);
  int rc = 0;
  const char *text = vbuf_notnull(&address);

  if (!found || vbuf_length(&address) == 0) {
    // GSM, DLL and ROUTE connectors may go without an ADDRESS; the result is then 0 and the
    // endpoint fields stay as they were.
    if (c->protocol != PROTOCOL_GSM && c->protocol != PROTOCOL_DLL && c->protocol != PROTOCOL_ROUTE) {
      CLOG(c, XL_ERROR, "ADDRESS is missing, connectorname %s, exiting", c->name);
      rc = -1;
    }
    goto done;
  }
  if (c->protocol == PROTOCOL_SMTP && subfound)
    set_text(&c->subaddress, vbuf_tostring(&subaddress));

  if (strcmp(text, "MX") == 0 || strcmp(text, "#MX") == 0) {
    int mask = PROTO(PROTOCOL_SMTP) | PROTO(PROTOCOL_HTTP) | PROTO(PROTOCOL_CIMD2) | PROTO(PROTOCOL_UCP) |
               PROTO(PROTOCOL_SMPP) | PROTO(PROTOCOL_OIS);
    if (!connector_outok(c, "ADDRESS=#MX") ||
        !connector_validprotocol(cr, c, "ADDRESS=#MX", mask, "SMTP, HTTP, CIMD2, UCP, SMPP and OIS")) {
      rc = -1;
      goto done;
    }
    // No fixed host is configured in this case, so the constant localhost:25 fills full_url and
    // url, and CONNF_MX is what marks the connector as using MX.
    cr->flags[0] |= CONNF_MX;
    url_free(c->full_url);
    c->full_url = url_create("localhost:25");
    set_text(&c->url, "localhost:25");
    goto done;
  }

  if (c->protocol == PROTOCOL_ZUO) {
    if (text[0] == '/')
      set_text(&c->address, text);
    else {
      // A relative path is taken from quzdir, or from the current directory when that is not set:
      // "x" then becomes "./x". A ZUO connector stores just this path; no URL is built for it.
      std::string path = std::string(quzdir != nullptr ? quzdir : ".") + "/" + text;
      set_text(&c->address, path.c_str());
    }
    goto done;
  }

  {
    // The surrounding block is needed: C++ forbids a goto into the scope of a variable past its
    // initialisation, and the jumps to done further up would do that with url.
    url_t *url = url_create(text);
    if (url == nullptr) {
      CLOG(c, XL_ERROR, "%s invalid address format `%s'", c->name, masked(text).c_str());
      rc = -1;
      goto done;
    }
    // The old URL is freed only after the new one has parsed, so a malformed ADDRESS leaves the
    // former endpoint in place.
    url_free(c->full_url);
    c->full_url = url;
    set_text(&c->url, text);
  }

  if (http_family(c->protocol)) {
    if (subfound && c->protocol != PROTOCOL_DLL)
      CLOG(c, XL_WARNING, "connector %s, SUBADDRESS is obsolete", c->name);
    if (c->full_url->ssl)
      *wantssl = 1;
    // c->url holds the whole address text at this point; for these protocols it is replaced by the
    // path alone, and the host goes to c->urlhost.
    take_endpoint(c, c->full_url);
    // On an outgoing connector SUBADDRESS overrides path, host and any credentials it carries,
    // while full_url stays the one from ADDRESS. For DLL it is not treated as an endpoint.
    if (subfound && c->protocol != PROTOCOL_DLL && c->type == CONNECTOR_TYPE_OUTGOING) {
      url_t *second = url_create(vbuf_tostring(&subaddress));
      if (second == nullptr) {
        CLOG(c, XL_ERROR, "connector %s, Neither SUBADDRESS nor ADDRESS is a proper URL", c->name);
        rc = -1;
        goto done;
      }
      take_endpoint(c, second);
      CLOG(c, XL_DEBUG2, "%s using path `%s'", c->name, c->url);
      if (second->ssl)
        *wantssl = 1;
      url_free(second);
    }
    goto done;
  }

  if (c->protocol != PROTOCOL_ZUO && c->protocol != PROTOCOL_DLL && vbuf_length(&c->full_url->port) == 0) {
    CLOG(c, XL_ERROR, "ADDRESS is missing port number, connectorname %s, exiting", c->name);
    rc = -1;
    goto done;
  }
  if (c->protocol == PROTOCOL_SMTP) {
    // By convention port 465 speaks TLS from the first byte, while 587 starts in plain text and
    // upgrades with STARTTLS. Both ask for SSL through *wantssl, but only 587 sets c->tls. Another
    // port changes nothing here.
    int port = vbuf_atoi(&c->full_url->port, 0);
    if (port == 465) {
      CLOG(c, XL_DEBUG, "connector %s uses port 465, enabling TLS", c->name);
      cr->flags[2] |= CONNF3_SMTP_TLS;
      *wantssl = 1;
    } else if (port == 587) {
      CLOG(c, XL_DEBUG, "connector %s uses port 587, enabling STARTTLS", c->name);
      c->tls = 1;
      cr->flags[2] |= CONNF3_SMTP_STARTTLS;
      *wantssl = 1;
    }
  }

done:
  vbuf_freeptr(&address);
  vbuf_freeptr(&subaddress);
  return rc;
}

void connector_keep_endpoint(conf_section_t *s, creation_t *cr)
{
  // Rebuilds the endpoint fields from the stored full_url and not from the section, so path, host
  // and credentials keep matching the listener. Without a stored URL there is nothing to rebuild.
  connector_t *c = cr->connector;
  if (c->full_url == nullptr)
    return;
  if (http_family(c->protocol))
    take_endpoint(c, c->full_url);
  else
    set_text(&c->url, vbuf_notnull(&c->full_url->url));

  // The listener stays where it is, so a new ADDRESS is read only at a
  // restart; the pass says so, or an operator who mended the address
  // would wait for a listener that never moves.
  vbuf_t address;
  vbuf_init0(&address);
  vbuf_t *p = &address;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_ADDRESS, &p, &found);
  if (found && vbuf_length(&address) > 0) {
    url_t *wanted = url_create(vbuf_tostring(&address));
    // Only host and port are compared, since a listener is bound to these; a new path alone gives
    // no warning. An address that does not parse counts as changed.
    bool same = wanted != nullptr && vbuf_compare(&wanted->host, &c->full_url->host) == 0 &&
                vbuf_compare(&wanted->port, &c->full_url->port) == 0;
    url_free(wanted);
    if (!same)
      CLOG(c, XL_WARNING, "connector %s keeps its address %s:%s until quzd restarts: ADDRESS %s takes effect only "
           "at a restart", c->name, vbuf_notnull(&c->full_url->host), vbuf_notnull(&c->full_url->port),
           masked(vbuf_tostring(&address)).c_str());
  }
  vbuf_freeptr(&address);
}

/* ---- character-code defaults ---- */

void connector_charcode_defaults(conf_section_t *s, creation_t *cr)
{
  // The general key is the fallback of the two directional ones. On plain HTTP, a general value of
  // 3 with an outgoing value of 32 gives 3 for incoming text and 32 for outgoing, and the output
  // set shrinks from UTF-8 and Latin-1 to UTF-8 alone.
  connector_t *c = cr->connector;
  bool http = c->protocol == PROTOCOL_HTTP;
  bool lib = c->protocol == PROTOCOL_DLL || c->protocol == PROTOCOL_ZUO;
  bool json = http && c->subprotocol == SUBPROTOCOL_JSON;
  const char *pname = connector_protocol_name(c->protocol);

  int found = 0, found_dir = 0;
  long both = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT, 0, &found);
  long in = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_IN, both, &found_dir);
  // Has to be worked out here, because found_dir is reused for the outgoing key on the next line.
  bool has_in = found || found_dir;
  long out = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_DEFAULT_CHARCODE_TEXT_OUT, both, &found_dir);
  bool has_out = found || found_dir;

  if (has_in) {
    if (in == 1 || in == 3) {
      // Codes 1 and 3 also become the soft default; 32 below leaves that one unchanged.
      c->default_charcode_text_in = c->default_charcode_text_in_soft = (int)in;
      cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
    } else if (in == 32 && (http || lib)) {
      c->default_charcode_text_in = 32;
      cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
    } else {
      CLOG(c, XL_WARNING,
           "Connector %s has invalid value %ld for DEFAULT_CHARCODE_TEXT/_IN. The only valid values for protocol %s "
           "are %s.",
           c->name, in, pname, http || lib ? "GSM7, LATIN1 and UTF8" : "GSM7 and LATIN1");
      creation_fail_in_test(cr);
    }
  }
  if (has_out && !json) {
    // A reference, so the cases edit the connector's own encoding set, striking out encodings that
    // compete with the chosen code.
    int &set = c->supported_output_encodings;
    bool accepted = true;
    switch (out) {
    case 1:
      set &= ~YRP_ENCODING_LATIN1;
      break;
    case 3:
      // Latin-1 is also added, because a protocol may start without it: UCP goes from GSM default
      // and UTF-16 to UTF-16 and Latin-1.
      set &= ~(YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_GSM_CIMD2);
      set |= YRP_ENCODING_LATIN1;
      break;
    case 4:
      set &= ~(YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_GSM_PACKED | YRP_ENCODING_GSM_CIMD2 | YRP_ENCODING_UTF8 |
               YRP_ENCODING_LATIN1);
      // UCS2 as the outgoing default is open to DLL and ZUO only.
      accepted = lib;
      break;
    case 32:
      set &= ~(YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_UTF16 | YRP_ENCODING_LATIN1);
      accepted = http || lib;
      break;
    default:
      accepted = false;
      break;
    }
    if (accepted) {
      c->default_charcode_text_out = (int)out;
      cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
    } else {
      CLOG(c, XL_WARNING,
           "Connector %s has invalid value %ld for DEFAULT_CHARCODE_TEXT/_OUT. The only valid values for protocol "
           "%s are %s.",
           c->name, out, pname,
           http  ? "GSM7, LATIN1 and UTF8"
           : lib ? "GSM7, LATIN1, UTF8 and UCS2"
                 : "GSM7 and LATIN1");
      creation_fail_in_test(cr);
    }
  }
  // Dynamic HTTP turns to UTF-8 only when no key gave an outgoing code; a rejected value still
  // counts as given.
  if (http && c->subprotocol == SUBPROTOCOL_DYNAMIC && !has_out) {
    c->default_charcode_text_out = 32;
    cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
  }
  if (json)
    cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
  if (default_charcode_text > 0)
    cr->flags[1] |= CONNF2_CHARCODE_CONVERT;
  // Read last, so that an explicit CHARCODE_CONVERT has the final word over what the steps above
  // derived.
  connector_set_flag(s, CONF_CONNECTOR_CHARCODE_CONVERT, &cr->flags[1], CONNF2_CHARCODE_CONVERT);
  CLOG(c, XL_DEBUG2, "%s convert? %s default_out %d force_charcode %d in_soft %d", c->name,
       (cr->flags[1] & CONNF2_CHARCODE_CONVERT) != 0 ? "yes" : "no", c->default_charcode_text_out, c->force_charcode,
       c->default_charcode_text_in_soft);
}

/* ---- authentication ---- */

namespace {

bool xauth_http_family(int protocol)
{
  return http_family(protocol);
}

bool has_option(const connector_t *c, int key)
{
  return connector_option_get(c, key) != nullptr;
}

// "Connector disabled.": no instances, and a failed configuration check.
void disable(creation_t *cr)
{
  // The connector remains configured but has nothing to run; connector_openlibrary, for one,
  // returns before loading anything when it sees 0. The store is atomic for readers in other
  // threads, and its relaxed order promises nothing about other fields.
  __atomic_store_n(&cr->connector->instances, 0, __ATOMIC_RELAXED);
  creation_fail_in_test(cr);
}

} // namespace

// Needs the address, the TLS settings and the USERNAME and PASSWORD options in place, because the
// SMTP default depends on them. A NULL c->xauth afterwards means that no method was chosen, which
// connector_check_auth acts on.
void connector_set_xauth(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  vbuf_t *v = cr->vbuf;
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_XAUTHUSERNAME, &v, &found);
  if (found && connector_valid_option(cr, CONF_CONNECTOR_XAUTHUSERNAME, CONN_OUT_ONLY, 0)) {
    // Basic authentication joins name and password with a colon, so a name that contains one could
    // not be told apart from the password.
    if (strchr(vbuf_tostring(v), ':') != nullptr) {
      CLOG(c, XL_DEBUG, "Invalid character in XAUTHUSERNAME %s, connector %s", vbuf_tostring(v), c->name);
      creation_fail(cr);
      return;
    }
    set_text(&c->authusername, vbuf_tostring(v));
  }
  connector_set_string2(s, cr, CONF_CONNECTOR_XAUTHPASSWORD, CONN_OUT_ONLY, 0, &c->authpassword);
  connector_set_string2(s, cr, CONF_CONNECTOR_PASSWORD_PARAMETER, CONN_OUT_ONLY, 0, &c->password_parameter);

  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_XAUTH, &v, &found);
  if (found) {
    const char *x = vbuf_tostring(v);
    CLOG(c, XL_DEBUG2, "connector `%s' got xauth `%s'", c->name, x);
    if (xauth_http_family(c->protocol)) {
      // An empty value and BASIC pass silently, while another word is logged. In each case the
      // stored method is BASIC.
      if (x[0] != '\0' && strcasecmp(x, "BASIC") != 0) {
        CLOG(c, XL_ERROR, "Invalid XAUTH=%s for connector %s, forcing BASIC", x, c->name);
        creation_fail_in_test(cr);
      }
      set_text(&c->xauth, "BASIC");
    } else if (c->protocol == PROTOCOL_SMTP) {
      CLOG(c, XL_DEBUG, "%s Using xauth `%s'", c->name, x);
      // SMTP stores an accepted value as it was written, so its spelling may be in either case,
      // and an empty value stays empty.
      if (x[0] == '\0' || strcasecmp(x, "PLAIN") == 0 || strcasecmp(x, "LOGIN") == 0 ||
          strcasecmp(x, "CRAM-MD5") == 0)
        set_text(&c->xauth, x);
      else {
        CLOG(c, XL_ERROR, "Invalid XAUTH=%s for connector %s, forcing CRAM-MD5", x, c->name);
        creation_fail_in_test(cr);
        set_text(&c->xauth, "CRAM-MD5");
      }
    } else {
      CLOG(c, XL_ERROR, "%s Invalid xauth %s", c->name, x);
      creation_fail(cr);
      return;
    }
  } else if (c->protocol == PROTOCOL_SMTP && c->type == CONNECTOR_TYPE_OUTGOING) {
    bool user = has_option(c, YRP_KEY_USERNAME) || c->authusername != nullptr;
    bool password = has_option(c, YRP_KEY_PASSWORD) || c->authpassword != nullptr;
    // LOGIN sends the password merely base64-encoded, so it is the default only where TLS or SSL
    // is in use. Otherwise c->xauth is not set here, and if it is still NULL connector_check_auth
    // turns to CRAM-MD5.
    if (user && password && (c->tls > 0 || cr->wantssl || c->sslinfo != nullptr)) {
      set_text(&c->xauth, "LOGIN");
      CLOG(c, XL_DEBUG, "No XAUTH given for connector %s, defaulting to %s as %s is set.", c->name, "LOGIN",
           c->tls > 0 ? "TLS" : "SSL");
    }
  }
  // An empty method, unlike NULL, leads connector_check_auth into its XAUTH checks, so an
  // XAUTHUSERNAME without XAUTHPASSWORD is caught there.
  if ((c->authusername != nullptr || c->authpassword != nullptr) && c->xauth == nullptr)
    set_text(&c->xauth, "");
}

void connector_check_auth(conf_section_t *s, creation_t *cr)
{
  (void)s;
  // Compares the method left by connector_set_xauth with the credentials at hand. Combinations
  // that cannot work disable the connector; those with a usable fallback are logged and passed to
  // creation_fail_in_test.
  connector_t *c = cr->connector;
  if (c->type == CONNECTOR_TYPE_OUTGOING) {
    bool user = has_option(c, YRP_KEY_USERNAME);
    bool password = has_option(c, YRP_KEY_PASSWORD);
    if (c->xauth != nullptr) {
      // The three tests do not exclude each other: XAUTHUSERNAME with PASSWORD but without
      // XAUTHPASSWORD triggers the first two.
      if (c->authusername != nullptr && c->authpassword == nullptr) {
        CLOG(c, XL_ERROR, "Must use XAUTHPASSWORD for %s when XAUTHUSERNAME present. Connector disabled.", c->name);
        disable(cr);
      }
      if (c->authusername != nullptr && password) {
        CLOG(c, XL_WARNING, "PASSWORD ignored for %s when XAUTHUSERNAME/XAUTHPASSWORD present.", c->name);
        creation_fail_in_test(cr);
      }
      if (c->authusername == nullptr && !user && !password) {
        CLOG(c, XL_ERROR,
             "Must use USERNAME/PASSWORD or XAUTHUSERNAME/XAUTHPASSWORD for %s when XAUTH present. Connector "
             "disabled.",
             c->name);
        disable(cr);
      }
    } else if (c->protocol == PROTOCOL_SMTP && (user || c->authusername != nullptr)) {
      // Set before the log call, because the message prints c->xauth as the default in use.
      set_text(&c->xauth, "CRAM-MD5");
      CLOG(c, XL_ERROR, "Must use XAUTH for %s when USERNAME present. Using default %s.", c->name, c->xauth);
      creation_fail_in_test(cr);
    } else if (c->protocol == PROTOCOL_CMGPAP) {
      CLOG(c, XL_ERROR, "Must use XAUTH for CMGPAP connector %s. Connector disabled.", c->name);
      disable(cr);
    }
  } else if (c->type == CONNECTOR_TYPE_INCOMING) {
    // On the incoming side the peers log in, so the accounts must have been loaded before this
    // check. XAUTH without accounts would leave nobody to admit, hence the connector is disabled.
    if (cr->users_loaded) {
      if (c->protocol == PROTOCOL_SMTP && c->xauth == nullptr) {
        set_text(&c->xauth, "CRAM-MD5");
        CLOG(c, XL_WARNING, "Must use XAUTH for %s when USERS/USERDB present. Using default %s.", c->name, c->xauth);
        creation_fail_in_test(cr);
      }
    } else if (c->xauth != nullptr) {
      CLOG(c, XL_ERROR, "Must use USERS/USERDB for %s when XAUTH present. Connector disabled.", c->name);
      disable(cr);
    }
  }
}

/* ---- the session state machine ---- */

void connector_set_csm(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // messages_per_request must have been read before this, since a value above 1 rules CSM out even
  // for a protocol that could have it.
  bool possible = connector_csm_possible(c) && c->messages_per_request <= 1;
  if (!possible)
    cr->flags[2] &= ~CONNF3_CSM;
  else {
    int found = 0;
    long want = dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_CSM, 0, &found);
    if (cr->isnew) {
      if (want > 0)
        cr->flags[2] |= CONNF3_CSM;
      else
        cr->flags[2] &= ~CONNF3_CSM;
    } else {
      // Instances carry their machines from their creation on.
      bool has = (cr->flags[2] & CONNF3_CSM) != 0;
      if (has != (want > 0))
        CLOG(c, XL_INFO, "%s CSM cannot be changed at runtime, so it will stay %s", c->name,
             has ? "enabled" : "disabled");
    }
  }
  // Placed after the branch above because it needs the final state of CONNF3_CSM.
  if ((cr->flags[2] & CONNF3_DLR_TO_SAME_IP) != 0 && (cr->flags[2] & CONNF3_CSM) == 0) {
    if (possible)
      CLOG(c, XL_WARNING, "%s can not use DLR_TO_SAME_IP, as that requires CSM which is not set", c->name);
    else
      CLOG(c, XL_WARNING, "%s can not use DLR_TO_SAME_IP, as that requires CSM which is not supported for %s",
           c->name, connector_protocol_name(c->protocol));
    creation_fail_in_test(cr);
  }
}

/* ---- driver libraries ---- */

namespace {

template <typename F> bool lookup(void *handle, const char *name, F *slot)
{
  // The slot is written even when the symbol is missing and then holds NULL, while the false
  // result goes into funcexists where the caller keeps one. dlsym knows no types, so the library's
  // function must have exactly the signature of the slot.
  void *sym = dlsym(handle, name);
  *slot = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

// The HTTP driver's transport, found through its protocol row.
const connector_transport_t *http_transport()
{
  // The HTTP rows share one driver table, so the first match serves as well as another.
  for (const protocol_row &row : protocol_rows)
    if (row.protocol == PROTOCOL_HTTP && row.driver != nullptr)
      return row.driver->transport;
  return nullptr;
}

void builtin_transport(protodriver_t *d)
{
  // An all-NULL table, so that the copies below need no test of t.
  static const connector_transport_t none = {};
  const connector_transport_t *t = http_transport() != nullptr ? http_transport() : &none;
  d->transport_init = t->init;
  d->transport_free = t->free;
  d->read2 = t->read;
  d->write2 = t->write;
  d->write = nullptr;
  d->read = nullptr;
  // funcexists has to agree with the pointers: the read2 and write2 forms are offered, and the
  // plain read and write are marked absent along with their NULL pointers.
  d->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = 1;
  d->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = 1;
  d->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = 1;
  d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = 1;
  d->funcexists[DLL_FUNCNO_TRANSPORT_READ] = 0;
  d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = 0;
}

} // namespace

void connector_protodriver_setdefault(connector_t *c)
{
  protodriver_t *d = c->protodriver;
  // A transport_init or a write function means that the driver brought its own transport, which is
  // kept. Once builtin_transport has installed an init function, a second call does nothing.
  if (d == nullptr || d->transport_init != nullptr || d->write != nullptr)
    return;
  CLOG(c, XL_DEBUG, "%s neither transport_init nor transport_write found, using http", c->name);
  builtin_transport(d);
}

// A name ending in ".pl" goes to the script side; another name is opened as a shared library.
// Returns 1 on success and also for a connector without instances, which needs no driver. 0 means
// failure, and driver_ready is then not raised.
int connector_openlibrary(connector_t *c, const char *name, const char *config)
{
  if (c->instances == 0)
    return 1;
  size_t len = strlen(name);
  if (len > 3 && strcmp(name + len - 3, ".pl") == 0) {
    refobj_t *hold = nullptr;
    // Only whether a server is set matters here, so the reference is given back at once and the
    // text is not kept.
    const bool no_server = vbuf_length(perl_server_hold(&hold)) == 0;
    refobj_release(hold);
    if (no_server) {
      CLOG(c, XL_ERROR, "%s uses perl which requires PERL_SERVER to be set", c->name);
      return 0;
    }
    if (dll_yoz_open(c, name, config) != 1)
      return 0;
    connector_protodriver_setdefault(c);
    // Its instances restart their drivers with this load (dllout).
    __atomic_add_fetch(&c->driver_loads, 1, __ATOMIC_RELEASE);
    // Raised last and with release order: a thread that reads 1 with acquire order also sees the
    // driver table and the load count written before.
    __atomic_store_n(&c->driver_ready, 1, __ATOMIC_RELEASE);
    return 1;
  }
  void *handle = dll_open(name);
  dll_warn_if_writable(name);
  if (handle == nullptr) {
    const char *error = dlerror();
    CLOG(c, XL_ERROR, "%s Can't open library: %s", c->name, error != nullptr ? error : name);
    return 0;
  }
  int (*setup)(const char *, connector_t *) = nullptr;
  if (!lookup(handle, "driver_setup", &setup)) {
    // The message is fetched before dll_close, since closing a library may change what dlerror
    // reports.
    const char *error = dlerror();
    fprintf(stderr, "Can't find driver_setup: %s\n", error != nullptr ? error : name);
    dll_close(handle);
    return 0;
  }
  // Stored only once driver_setup has been found, so the failures above leave c->dllhandle as it
  // was.
  c->dllhandle = handle;
  protodriver_t *d = c->protodriver;
  // Runs before the other symbols are looked up, because the flags it returns decide below whether
  // the transport comes from the library or from the HTTP driver.
  d->flags = setup(config, c);
  // Calls 26, 31 and 32 stay absent for libraries: only script drivers
  // announce them.
  lookup(handle, "driver_shutdown", &d->shutdown);
  lookup(handle, "driver_init", &d->init);
  lookup(handle, "driver_free", &d->func_free);
  d->funcexists[DLL_FUNCNO_ENCODE_LOGIN] = lookup(handle, "driver_encodelogin", &d->encodelogin);
  d->funcexists[DLL_FUNCNO_ENCODE_MESSAGE] = lookup(handle, "driver_encodemessage", &d->encodemessage);
  d->funcexists[DLL_FUNCNO_ENCODE_POLL] = lookup(handle, "driver_encodepoll", &d->encodepoll);
  d->funcexists[DLL_FUNCNO_ENCODE_LOGOUT] = lookup(handle, "driver_encodelogout", &d->encodelogout);
  lookup(handle, "driver_setmessagestatus", &d->setmessagestatus);
  if ((d->flags & DLL_DRIVER_OWN_TRANSPORT) != 0) {
    d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE] = lookup(handle, "transport_write", &d->write);
    d->funcexists[DLL_FUNCNO_TRANSPORT_WRITE2] = lookup(handle, "transport_write2", &d->write2);
    d->funcexists[DLL_FUNCNO_TRANSPORT_READ] = lookup(handle, "transport_read", &d->read);
    d->funcexists[DLL_FUNCNO_TRANSPORT_READ2] = lookup(handle, "transport_read2", &d->read2);
    d->funcexists[DLL_FUNCNO_TRANSPORT_INIT] = lookup(handle, "transport_init", &d->transport_init);
    d->funcexists[DLL_FUNCNO_TRANSPORT_FREE] = lookup(handle, "transport_free", &d->transport_free);
  } else
    builtin_transport(d);
  connector_protodriver_setdefault(c);
  // Counted and published only after the lookups and the transport are complete, in the same order
  // as for a script driver.
  __atomic_add_fetch(&c->driver_loads, 1, __ATOMIC_RELEASE);
  __atomic_store_n(&c->driver_ready, 1, __ATOMIC_RELEASE);
  return 1;
}
