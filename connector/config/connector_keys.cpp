/*
 * connector_keys.cpp - the plain keys of a CONNECTOR section: for each key
 * the connectors it applies to, and the field, flag bit or option it sets.
 *
 * One table, read in order, holds every key whose effect is a direct
 * store; keys with checks of their own or with effects on other keys are
 * read by the configuration pass around it. A key with a scope (direction
 * or protocols) that is used outside it is refused by the validity rule;
 * a key without one is read everywhere. A key absent from the section
 * keeps the value the pass reset it to: its default, or the protocol's.
 * Where a later key must win over an earlier one (UCS2MAPPING after
 * NOUCS2MAPPING, SAVE_SMSCIDS after SAVE_SMSCIDS_OUT, CDMA after
 * UDHVIAOPTIONAL) the table keeps that order.
 */
#include <climits>
#include <cstring>
#include <initializer_list>

#include "registry/registry.h"
#include "config.h"
#include "scoped.h"
#include "connector_config.h"
#include "acl.h"
#include "filterlist.h"
#include "routing.h"
#include "smpp.h"
#include "ucp.h"

namespace {

// Turns one configuration section into the fields, flag words and options of the connector being
// created. connector_read_keys sets the defaults, walks key_rows through apply_row, and then reads
// the keys that need a conversion, a file, a list or a proxy target. The kind in a row decides
// which of its other members apply_row looks at. Flag bits are collected in the creation record's
// flags, while most other values go straight into the connector. Later steps may overwrite what
// earlier ones stored, so defaults, table and special keys must keep their order.
enum key_kind {
  KEY_FLAG,        /* a bit of a flag word: > 0 sets, else clears */
  KEY_INT,         /* an int field */
  KEY_TEXT,        /* a text field (a copy) */
  KEY_OPTION,      /* a default option */
  KEY_OPTION_INT,  /* a default option kept as an integer */
  KEY_FOPTION,     /* a forced option */
  KEY_FOPTION_INT, /* a forced option kept as an integer */
  KEY_ADDR_TEXT,   /* the address of an address rule */
  KEY_ADDR_TON,    /* the TON of an address rule */
  KEY_ADDR_NPI     /* the NPI of an address rule */
};

// One line of the table. Only the members that belong to the row's kind carry meaning; the helper
// functions below fill the rest with 0 or nullptr, so rows are best built through them. The two
// field members are pointers to members: they name a field of connector_t without an object, and
// apply_row joins them to the connector at hand.
struct key_row {
  int key;
  key_kind kind;
  int inout;     /* CONN_OUT_ONLY, CONN_IN_ONLY */
  int protomask; /* PROTO() bits; 0 any protocol */
  // Index into cr->flags. In the table, word 0 goes with the CONNF_ constants, 1 with CONNF2_ and
  // 2 with CONNF3_. A constant paired with the wrong word would still compile and would switch an
  // unrelated bit.
  int word;      /* KEY_FLAG: the flag word */
  // The address kinds reuse this member for a packed array position, so it must not be read as a
  // mask unless the kind is KEY_FLAG.
  int bit;       /* KEY_FLAG: the bit(s); KEY_ADDR_*: kind, side, direction packed */
  int connector_t::*ifield;
  char *connector_t::*sfield;
  int optionkey;
};

// Zero means no limit on direction. Together with a protocol mask of 0 it makes a row unscoped,
// and apply_row then skips the validity rule.
constexpr int kAll = 0;
constexpr int kOut = CONN_OUT_ONLY;
constexpr int kIn = CONN_IN_ONLY;
// Each of these is a bit mask, not a protocol number, so they can be joined with | for a key that
// several protocols share, or taken out of kEvery with & ~ as the TCP source keys do.
constexpr int kUcp = PROTO(PROTOCOL_UCP);
constexpr int kSmpp = PROTO(PROTOCOL_SMPP);
constexpr int kCimd2 = PROTO(PROTOCOL_CIMD2);
constexpr int kHttp = PROTO(PROTOCOL_HTTP);
constexpr int kSmtp = PROTO(PROTOCOL_SMTP);
constexpr int kGsm = PROTO(PROTOCOL_GSM);
constexpr int kZuo = PROTO(PROTOCOL_ZUO);
constexpr int kDll = PROTO(PROTOCOL_DLL);
constexpr int kMm7 = PROTO(PROTOCOL_MM7);
constexpr int kMm1 = PROTO(PROTOCOL_MM1);
constexpr int kYrp = PROTO(PROTOCOL_YRP);
// Covers two protocols at once. kPap below holds PAP alone, so rows meant for PAP and CMGPAP spell
// out both bits.
constexpr int kEaif = PROTO(PROTOCOL_EAIF) | PROTO(PROTOCOL_CMGPAP);
constexpr int kPap = PROTO(PROTOCOL_PAP);
// Every protocol number that exists, 0 to 20.
constexpr int kEvery = (1 << 21) - 1;

// Builds a row that switches a bit in one of the flag words. Leaving out the last two arguments
// gives a key that is read for any direction and protocol.
constexpr key_row flag(int key, int word, int bit, int inout = kAll, int protomask = 0)
{
  return {key, KEY_FLAG, inout, protomask, word, bit, nullptr, nullptr, 0};
}
// The parameter type accepts only int members of connector_t, so the compiler rejects a row that
// points at a text or a wider field.
constexpr key_row integer(int key, int connector_t::*field, int inout = kAll, int protomask = 0)
{
  return {key, KEY_INT, inout, protomask, 0, 0, field, nullptr, 0};
}
// Takes only char pointer members, whose storage is managed through connector_set_string when the
// row is applied.
constexpr key_row text(int key, char *connector_t::*field, int inout = kAll, int protomask = 0)
{
  return {key, KEY_TEXT, inout, protomask, 0, 0, nullptr, field, 0};
}
constexpr key_row option(int key, int optionkey, int inout = kAll, int protomask = 0)
{
  return {key, KEY_OPTION, inout, protomask, 0, 0, nullptr, nullptr, optionkey};
}
// Differs from option in that the value is handed on as the integer apply_row has already read,
// not fetched again by the helper.
constexpr key_row option_int(int key, int optionkey, int inout = kAll, int protomask = 0)
{
  return {key, KEY_OPTION_INT, inout, protomask, 0, 0, nullptr, nullptr, optionkey};
}
// Forced options take no scope arguments, so these rows are read for any connector. The same
// option key may also have a default row: YRP_KEY_SERVICETYPE is written by SERVICETYPE as a
// default option and by FORCE_SERVICETYPE as a forced one.
constexpr key_row foption(int key, int optionkey)
{
  return {key, KEY_FOPTION, kAll, 0, 0, 0, nullptr, nullptr, optionkey};
}
constexpr key_row foption_int(int key, int optionkey)
{
  return {key, KEY_FOPTION_INT, kAll, 0, 0, 0, nullptr, nullptr, optionkey};
}
// Packs three indexes into one int so that an address row fits the common row type. Side and
// direction must each be 0 or 1, or they would spill into the next index. Kind 1, side 0 and
// direction 1 give 1 * 4 + 0 * 2 + 1 = 5, which row_address takes apart again.
constexpr int addr(int kind, int side, int direction)
{
  return kind * 4 + side * 2 + direction;
}
// Stores the packed position in the bit member and leaves both field pointers null, since the
// target lies inside an array of structs that a plain member pointer to int or text would not
// reach.
constexpr key_row addr_text(int key, int kind, int side, int direction)
{
  return {key, KEY_ADDR_TEXT, kAll, 0, 0, addr(kind, side, direction), nullptr, nullptr, 0};
}
constexpr key_row addr_ton(int key, int kind, int side, int direction)
{
  return {key, KEY_ADDR_TON, kAll, 0, 0, addr(kind, side, direction), nullptr, nullptr, 0};
}
constexpr key_row addr_npi(int key, int kind, int side, int direction)
{
  return {key, KEY_ADDR_NPI, kAll, 0, 0, addr(kind, side, direction), nullptr, nullptr, 0};
}

using C = connector_t;

// Rows are applied from top to bottom, and where two rows write the same target the lower one
// decides if both keys are present. A new key with a direct store needs only a row here; one that
// depends on another key's value belongs in connector_read_keys after the loop. HEXID has a row
// here and is also read a second time there.
const key_row key_rows[] = {
    // identity, instances and logging
    integer(CONF_CONNECTOR_LOGMESSAGE, &C::logmessage),
    flag(CONF_CONNECTOR_PDULOG, 0, CONNF_PDULOG),
    flag(CONF_CONNECTOR_PDULOGDB, 1, CONNF2_PDULOGDB),
    text(CONF_CONNECTOR_NOTE, &C::note),
    flag(CONF_CONNECTOR_ENABLE_MESSAGEBODY, 2, CONNF3_ENABLE_MESSAGEBODY),
    flag(CONF_CONNECTOR_ENABLE_MESSAGEOPTION, 2, CONNF3_ENABLE_MESSAGEOPTION),

    // transport, session and window
    flag(CONF_CONNECTOR_FORCECLOSE, 0, CONNF_FORCECLOSE, kAll, kHttp | kDll),
    option_int(CONF_CONNECTOR_TCPSOURCEPORT, YRP_KEY_TCPSOURCEPORT, kOut, kEvery & ~kZuo),
    option(CONF_CONNECTOR_TCPSOURCEIP, YRP_KEY_TCPSOURCEIP, kOut, kEvery & ~kZuo),
    text(CONF_CONNECTOR_MODEM, &C::modem),
    integer(CONF_CONNECTOR_MODEM_BPS, &C::modem_bps, kAll, kGsm),
    text(CONF_CONNECTOR_INITSTRING, &C::initstring),
    text(CONF_CONNECTOR_WAITFOR, &C::waitfor),
    integer(CONF_CONNECTOR_WAITDELAY, &C::waitdelay),
    integer(CONF_CONNECTOR_WAITBEFORECONNECT, &C::waitbeforeconnect),
    integer(CONF_CONNECTOR_POLLRECEIVE, &C::pollreceive),
    integer(CONF_CONNECTOR_LOGINTIMEOUT, &C::logintimeout, kIn),
    integer(CONF_CONNECTOR_MAX_REQUEST_BODY, &C::max_request_body, kIn, kHttp | kMm1 | kMm7 | kEaif | kPap),
    integer(CONF_CONNECTOR_MAXFAILEDSLEEP, &C::maxfailedsleep),
    integer(CONF_CONNECTOR_MAXFAILEDCONNECTS, &C::maxfailedconnects),
    integer(CONF_CONNECTOR_RETRYTIME, &C::retrytime),
    integer(CONF_CONNECTOR_MAXTRIES, &C::qemaxtries),
    flag(CONF_CONNECTOR_STATIC, 0, CONNF_STATIC, kOut),
    integer(CONF_CONNECTOR_OPS_MAXEXPIRED, &C::opsmaxexpired, kAll, kUcp | kCimd2 | kSmpp | PROTO(PROTOCOL_OIS)),
    integer(CONF_CONNECTOR_OPSENTEXPIRES, &C::opsentexpires),
    integer(CONF_CONNECTOR_FIRST_TRN, &C::first_trn),
    flag(CONF_CONNECTOR_SYSTEM_OPTIONS, 0, CONNF_SYSTEM_OPTIONS, kAll, kZuo),
    flag(CONF_CONNECTOR_DLL_IGNORE_TRANSPORT_STATUS, 2, CONNF3_DLL_IGNORE_TRANSPORT_STATUS),
    flag(CONF_CONNECTOR_NO_DISCONNECT_ON_EXPIRE, 2, CONNF3_NO_DISCONNECT_ON_EXPIRE),
    integer(CONF_CONNECTOR_DELAYFIRSTMESSAGE, &C::delayfirstmessage),
    integer(CONF_CONNECTOR_MESSAGES_PER_REQUEST, &C::messages_per_request, kOut, kHttp),

    // authentication, access and limits
    option(CONF_CONNECTOR_SYSTEM_ID, YRP_KEY_USERNAME, kIn, kSmpp),
    option(CONF_CONNECTOR_SYSTEMTYPE, YRP_KEY_SYSTEMTYPE),
    option(CONF_CONNECTOR_AUTHCODE, YRP_KEY_AUTHCODE, kAll, kUcp),
    option(CONF_CONNECTOR_AUTHTON, YRP_KEY_AUTHTON, kAll, kUcp | kSmpp),
    option(CONF_CONNECTOR_AUTHNPI, YRP_KEY_AUTHNPI, kAll, kUcp | kSmpp),
    flag(CONF_CONNECTOR_CACHE_USER_READS, 2, CONNF3_CACHE_USER_READS, kIn),
    flag(CONF_CONNECTOR_BATCH_USER_UPDATES, 2, CONNF3_BATCH_USER_UPDATES, kIn),
    text(CONF_CONNECTOR_VASID, &C::vasid, kOut, kMm7),
    text(CONF_CONNECTOR_VASPID, &C::vaspid, kOut, kMm7),
    text(CONF_CONNECTOR_WAP_MACKEY, &C::wap_mackey, kIn, PROTO(PROTOCOL_PAP) | PROTO(PROTOCOL_CMGPAP)),
    option(CONF_CONNECTOR_DOMAIN, YRP_KEY_DOMAIN),
    flag(CONF_CONNECTOR_NOCHARGEFAILED, 1, CONNF2_NOCHARGEFAILED, kOut),
    flag(CONF_CONNECTOR_CHARGE_SENT_PDUS, 2, CONNF3_CHARGE_SENT_PDUS),
    flag(CONF_CONNECTOR_MTBILLING, 0, CONNF_MTBILLING, kAll, kUcp),
    integer(CONF_CONNECTOR_BILLING_PREFIX, &C::billing_prefix, kAll, kSmpp),
    flag(CONF_CONNECTOR_IGNOREMAXTOTALQUEUESIZE, 0, CONNF_IGNOREMAXTOTALQUEUESIZE),
    integer(CONF_CONNECTOR_MAXQUEUESIZE, &C::maxqueuesize),
    integer(CONF_CONNECTOR_MAXQUEUESIZE_SOFT, &C::maxqueuesize_soft),

    // routing and forwarding
    option(CONF_CONNECTOR_ROUTEDLR, YRP_KEY_ROUTEDLR),
    text(CONF_CONNECTOR_DYNAMIC_DLR_ROUTE, &C::dynamic_dlr_route),
    text(CONF_CONNECTOR_REDIRECT, &C::redirect),
    text(CONF_CONNECTOR_FAILOVER, &C::failover),
    text(CONF_CONNECTOR_FAILOVER_ALL, &C::failover_all),
    flag(CONF_CONNECTOR_REROUTE_ON_FAIL, 1, CONNF2_REROUTE_ON_FAIL),
    text(CONF_CONNECTOR_COPY_TO, &C::copy_to),
    flag(CONF_CONNECTOR_ALLOWROUTE, 0, CONNF_ALLOWROUTE, kIn),
    flag(CONF_CONNECTOR_CMR, 0, CONNF_CMR),
    text(CONF_CONNECTOR_DBPROFILE, &C::dbprofile_name),

    // addresses
    addr_text(CONF_CONNECTOR_FORCE_DESTADDR, ADDR_FORCED, ADDR_DEST, ADDR_OUT),
    addr_text(CONF_CONNECTOR_FORCE_DESTADDR_IN, ADDR_FORCED, ADDR_DEST, ADDR_IN),
    addr_ton(CONF_CONNECTOR_FORCE_DESTADDRTON, ADDR_FORCED, ADDR_DEST, ADDR_OUT),
    addr_npi(CONF_CONNECTOR_FORCE_DESTADDRNPI, ADDR_FORCED, ADDR_DEST, ADDR_OUT),
    addr_ton(CONF_CONNECTOR_FORCE_DESTADDRTON_IN, ADDR_FORCED, ADDR_DEST, ADDR_IN),
    addr_npi(CONF_CONNECTOR_FORCE_DESTADDRNPI_IN, ADDR_FORCED, ADDR_DEST, ADDR_IN),
    addr_text(CONF_CONNECTOR_FORCE_SOURCEADDR, ADDR_FORCED, ADDR_SOURCE, ADDR_OUT),
    addr_text(CONF_CONNECTOR_FORCE_SOURCEADDR_IN, ADDR_FORCED, ADDR_SOURCE, ADDR_IN),
    addr_ton(CONF_CONNECTOR_FORCE_SOURCEADDRTON, ADDR_FORCED, ADDR_SOURCE, ADDR_OUT),
    addr_npi(CONF_CONNECTOR_FORCE_SOURCEADDRNPI, ADDR_FORCED, ADDR_SOURCE, ADDR_OUT),
    addr_ton(CONF_CONNECTOR_FORCE_SOURCEADDRTON_IN, ADDR_FORCED, ADDR_SOURCE, ADDR_IN),
    addr_npi(CONF_CONNECTOR_FORCE_SOURCEADDRNPI_IN, ADDR_FORCED, ADDR_SOURCE, ADDR_IN),
    addr_text(CONF_CONNECTOR_DEFAULT_SOURCEADDR, ADDR_DEFAULT, ADDR_SOURCE, ADDR_OUT),
    addr_text(CONF_CONNECTOR_DEFAULT_SOURCEADDR_IN, ADDR_DEFAULT, ADDR_SOURCE, ADDR_IN),
    addr_ton(CONF_CONNECTOR_DEFAULT_SOURCEADDRTON, ADDR_DEFAULT, ADDR_SOURCE, ADDR_OUT),
    addr_npi(CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI, ADDR_DEFAULT, ADDR_SOURCE, ADDR_OUT),
    addr_ton(CONF_CONNECTOR_DEFAULT_SOURCEADDRTON_IN, ADDR_DEFAULT, ADDR_SOURCE, ADDR_IN),
    addr_npi(CONF_CONNECTOR_DEFAULT_SOURCEADDRNPI_IN, ADDR_DEFAULT, ADDR_SOURCE, ADDR_IN),
    addr_ton(CONF_CONNECTOR_DEFAULT_DESTADDRTON, ADDR_DEFAULT, ADDR_DEST, ADDR_OUT),
    addr_npi(CONF_CONNECTOR_DEFAULT_DESTADDRNPI, ADDR_DEFAULT, ADDR_DEST, ADDR_OUT),
    addr_ton(CONF_CONNECTOR_DEFAULT_DESTADDRTON_IN, ADDR_DEFAULT, ADDR_DEST, ADDR_IN),
    addr_npi(CONF_CONNECTOR_DEFAULT_DESTADDRNPI_IN, ADDR_DEFAULT, ADDR_DEST, ADDR_IN),
    flag(CONF_CONNECTOR_AUTOMATICTONNPI, 0, CONNF_AUTOMATICTONNPI),
    option(CONF_CONNECTOR_REQUIREPREFIX, YRP_KEY_REQUIREPREFIX),
    option(CONF_CONNECTOR_REQUIREPREFIX_SOURCEADDR, YRP_KEY_REQUIREPREFIX_SOURCEADDR),
    option(CONF_CONNECTOR_REMOVEPREFIX, YRP_KEY_REMOVEPREFIX),
    option(CONF_CONNECTOR_REMOVEPREFIX_SOURCEADDR, YRP_KEY_REMOVEPREFIX_SOURCEADDR),
    option(CONF_CONNECTOR_SENDERADDRESS, YRP_KEY_SENDERADDRESS),
    option(CONF_CONNECTOR_ORIGIN, YRP_KEY_ORIGIN),
    text(CONF_CONNECTOR_ADDRESSRANGE, &C::addressrange, kOut, kSmpp),
    flag(CONF_CONNECTOR_SOURCEADDR_GSM, 0, CONNF_SOURCEADDR_GSM, kAll, kSmpp),
    option(CONF_CONNECTOR_SCAADDR, YRP_KEY_SCAADDR, kAll, kGsm),
    integer(CONF_CONNECTOR_FORCE_DESTPORT_IN, &C::destport_in),
    integer(CONF_CONNECTOR_FORCE_SOURCEPORT_IN, &C::sourceport_in),

    // message content and character codes
    text(CONF_CONNECTOR_PARSEMESSAGE, &C::parsemessage),
    integer(CONF_CONNECTOR_FORCE_CHARCODE, &C::force_charcode),
    integer(CONF_CONNECTOR_MMS_TEXT_CHARSET, &C::mms_charcode),
    integer(CONF_CONNECTOR_FORCE_DCS, &C::force_dcs),
    integer(CONF_CONNECTOR_FORCE_DCS_TEXT, &C::force_dcs_text),
    integer(CONF_CONNECTOR_DCS_FOR_IA5, &C::dcs_for_ia5),
    integer(CONF_CONNECTOR_DCS_FOR_LATIN1, &C::dcs_for_latin1),
    flag(CONF_CONNECTOR_USE_DCS4_FOR_8BIT, 1, CONNF2_USE_DCS4_FOR_8BIT),
    flag(CONF_CONNECTOR_DISABLE_UCS2_DOWNGRADE, 1, CONNF2_DISABLE_UCS2_DOWNGRADE),
    flag(CONF_CONNECTOR_ENABLE_UCS2_UPGRADE, 2, CONNF3_ENABLE_UCS2_UPGRADE),
    flag(CONF_CONNECTOR_NOUCS2MAPPING, 0, CONNF_NOUCS2MAPPING),
    flag(CONF_CONNECTOR_NOBINARYMAPPING, 0, CONNF_NOBINARYMAPPING),
    integer(CONF_CONNECTOR_MESSAGELENGTH, &C::messagelength),
    integer(CONF_CONNECTOR_MAXMESSAGELENGTH, &C::maxmessagelength, kIn, kSmtp),
    flag(CONF_CONNECTOR_SPLIT, 1, CONNF2_SPLIT),
    flag(CONF_CONNECTOR_PRE_SPLIT, 1, CONNF2_PRE_SPLIT, kIn, kHttp | kSmtp),
    flag(CONF_CONNECTOR_MERGE, 1, CONNF2_MERGE),
    flag(CONF_CONNECTOR_MERGE_IN, 2, CONNF3_MERGE_IN),
    flag(CONF_CONNECTOR_PRESERVESAR, 0, CONNF_PRESERVESAR),
    flag(CONF_CONNECTOR_UDHVIAOPTIONAL, 0, CONNF_UDHVIAOPTIONAL, kAll, kHttp | kSmpp),
    flag(CONF_CONNECTOR_CDMA, 0, CONNF_CDMA, kAll, kSmpp),
    flag(CONF_CONNECTOR_CDMA_NO_PORTS, 1, CONNF2_CDMA_NO_PORTS, kAll, kSmpp),
    flag(CONF_CONNECTOR_USESUBUNIT, 0, CONNF_USESUBUNIT, kAll, kSmpp),
    flag(CONF_CONNECTOR_REJECT_EMPTY, 0, CONNF_REJECT_EMPTY),
    foption(CONF_CONNECTOR_FORCE_MESSAGE, YRP_KEY_MESSAGE),
    option(CONF_CONNECTOR_SUBJECT, YRP_KEY_SUBJECT),
    option(CONF_CONNECTOR_SOURCEFULLNAME, YRP_KEY_SOURCEFULLNAME),
    option(CONF_CONNECTOR_DESTFULLNAME, YRP_KEY_DESTFULLNAME),
    option(CONF_CONNECTOR_QUOTEDREPLY_SEPARATOR, YRP_KEY_QUOTEDREPLY_SEPARATOR),
    text(CONF_CONNECTOR_SEPARATOR, &C::separator, kIn, kSmtp),
    flag(CONF_CONNECTOR_USEPRIORITY, 0, CONNF_USEPRIORITY, kIn, kSmtp),
    flag(CONF_CONNECTOR_USESENDER, 0, CONNF_USESENDER, kIn, kSmtp),
    flag(CONF_CONNECTOR_USESUBJECT, 0, CONNF_USESUBJECT, kIn, kSmtp),
    flag(CONF_CONNECTOR_SUPPRESS_QUZHEADERS, 0, CONNF_SUPPRESS_QUZHEADERS, kAll, kSmtp),
    flag(CONF_CONNECTOR_SMTP_AUTH_IN_CLEAR, 2, CONNF3_SMTP_AUTH_IN_CLEAR, kOut, kSmtp),
    text(CONF_CONNECTOR_MIMEBOUNDARY, &C::mimeboundary, kOut,
         kSmtp | kMm7 | PROTO(PROTOCOL_PAP) | PROTO(PROTOCOL_CMGPAP)),
    flag(CONF_CONNECTOR_ALLOW_MULTIPLE_RECIPIENTS, 2, CONNF3_ALLOW_MULTIPLE_RECIPIENTS, kIn, kMm1),
    flag(CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_IN, 1, CONNF2_ALLOW_CUSTOM_OPTIONS_IN),
    flag(CONF_CONNECTOR_ALLOW_CUSTOM_OPTIONS_OUT, 1, CONNF2_ALLOW_CUSTOM_OPTIONS_OUT),
    flag(CONF_CONNECTOR_ALLOW_QPRIORITY, 2, CONNF3_ALLOW_QPRIORITY, kIn, kHttp),
    flag(CONF_CONNECTOR_ALLOW_INJECT_DLR, 1, CONNF2_ALLOW_INJECT_DLR, kAll, kYrp | kHttp | kDll | kSmpp | kCimd2 | kUcp),
    option(CONF_CONNECTOR_ARCOR_MOD, YRP_KEY_ARCOR_MOD, kOut, kHttp),
    flag(CONF_CONNECTOR_GSMNOSCA, 0, CONNF_GSMNOSCA, kAll, kGsm),
    flag(CONF_CONNECTOR_GSMNOSCA_IN, 2, CONNF3_GSMNOSCA_IN, kAll, kGsm),
    text(CONF_CONNECTOR_GSMSTORE, &C::gsmstore),

    // message attributes and identifiers
    integer(CONF_CONNECTOR_DEFAULT_VP, &C::default_vp),
    integer(CONF_CONNECTOR_MAX_VP, &C::max_vp),
    flag(CONF_CONNECTOR_RELATIVE_VP, 1, CONNF2_RELATIVE_VP, kAll, kCimd2 | kSmpp),
    flag(CONF_CONNECTOR_RELATIVE_DELTIME, 2, CONNF3_RELATIVE_DELTIME, kAll, kCimd2 | kSmpp),
    flag(CONF_CONNECTOR_USEDELTIME, 0, CONNF_USEDELTIME),
    integer(CONF_CONNECTOR_FORCE_REPLACEIFPRESENT, &C::replace_if_present, kOut, kSmpp),
    integer(CONF_CONNECTOR_DEFAULT_QPRIORITY, &C::qpriority),
    foption_int(CONF_CONNECTOR_FORCE_PRIORITY, YRP_KEY_PRIORITY),
    integer(CONF_CONNECTOR_DEFAULT_SMSCOP, &C::smscop),
    option(CONF_CONNECTOR_SERVICETYPE, YRP_KEY_SERVICETYPE, kAll, kSmpp),
    foption(CONF_CONNECTOR_FORCE_SERVICETYPE, YRP_KEY_SERVICETYPE),
    foption(CONF_CONNECTOR_FORCE_SERVICETYPE_IN, YRP_KEY_SERVICETYPEIN),
    integer(CONF_CONNECTOR_ESMCLASS_CLEARMASK, &C::esmclass_clearmask, kAll, kSmpp),
    integer(CONF_CONNECTOR_DEFAULT_NT, &C::ucp_default_nt, kAll, kUcp),
    flag(CONF_CONNECTOR_HEXID, 0, CONNF_HEXID, kAll, kSmpp),
    text(CONF_CONNECTOR_MESSAGEID_PREFIX, &C::messageid_prefix),
    flag(CONF_CONNECTOR_NOUSERMESSAGEREFERENCE, 0, CONNF_NOUSERMESSAGEREFERENCE, kAll, kSmpp),
    flag(CONF_CONNECTOR_ACISIONMODE, 1, CONNF2_ACISIONMODE, kAll, kUcp),

    // delivery reports
    option(CONF_CONNECTOR_DEFAULT_DLRADDRESS, YRP_KEY_DLRADDRESS),
    option(CONF_CONNECTOR_DEFAULT_DLRPID, YRP_KEY_DLRPID),
    option_int(CONF_CONNECTOR_DLREXPIRES, YRP_KEY_DLREXPIRES),
    integer(CONF_CONNECTOR_DLR_EXPIRES_STATUS, &C::dlr_expires_status),
    integer(CONF_CONNECTOR_DLRMINMATCHLENGTH, &C::dlrminmatchlength),
    flag(CONF_CONNECTOR_DLRIGNOREKEYWORD, 0, CONNF_DLRIGNOREKEYWORD),
    flag(CONF_CONNECTOR_DLR_IGNORE_RECEIPTED_MESSAGE_ID, 1, CONNF2_DLR_IGNORE_RECEIPTED_MESSAGE_ID),
    integer(CONF_CONNECTOR_DLR_IDSTRIP, &C::dlr_idstrip),
    flag(CONF_CONNECTOR_DLR_ERR_HEX, 1, CONNF2_DLR_ERR_HEX, kAll, kSmpp),
    flag(CONF_CONNECTOR_SET_DLR_TEXT, 1, CONNF2_SET_DLR_TEXT),
    flag(CONF_CONNECTOR_SUPPRESS_FAKE_DLR, 1, CONNF2_SUPPRESS_FAKE_DLR),
    flag(CONF_CONNECTOR_SOURCEADDR_IN_DLR, 1, CONNF2_SOURCEADDR_IN_DLR, kAll, kCimd2),
    flag(CONF_CONNECTOR_NODLR, 0, CONNF_NODLR),
    flag(CONF_CONNECTOR_REVDLR, 0, CONNF_REVDLR),
    flag(CONF_CONNECTOR_REVDLR_IN, 0, CONNF_REVDLR_IN),
    text(CONF_CONNECTOR_DLR_FAILOVER, &C::dlr_failover),
    flag(CONF_CONNECTOR_DLR_TO_SAME_IP, 2, CONNF3_DLR_TO_SAME_IP),
    flag(CONF_CONNECTOR_USE_RESPONSE, 1, CONNF2_USE_RESPONSE),
    flag(CONF_CONNECTOR_SAVE_SMSCIDS_IN, 1, CONNF2_SAVE_SMSCIDS_IN),
    flag(CONF_CONNECTOR_SAVE_SMSCIDS_OUT, 1, CONNF2_SAVE_SMSCIDS),
    flag(CONF_CONNECTOR_SAVE_SMSCIDS, 1, CONNF2_SAVE_SMSCIDS),
    integer(CONF_CONNECTOR_SMPP_KEY_FOR_MNC, &C::smpp_key_for_mnc, kAll, kSmpp),
    integer(CONF_CONNECTOR_SMPP_KEY_FOR_MCC, &C::smpp_key_for_mcc, kAll, kSmpp),
    integer(CONF_CONNECTOR_SMPP_KEY_FOR_MNCMCC, &C::smpp_key_for_mncmcc, kAll, kSmpp),
    integer(CONF_CONNECTOR_SMPP_KEY_FOR_MSC, &C::smpp_key_for_msc, kAll, kSmpp),
    integer(CONF_CONNECTOR_SMPP_KEY_FOR_IMSI, &C::smpp_key_for_imsi, kAll, kSmpp),
};

// Undoes addr: for packed value 5, 5 / 4 = 1 is the kind, (5 / 2) % 2 = 0 the side and 5 % 2 = 1
// the direction. The result points into the connector's own array, so writing through it changes
// the connector.
addressinfo_t *row_address(connector_t *c, int packed)
{
  return &c->addressinfo[packed / 4][(packed / 2) % 2][packed % 2];
}

// Applies one row if its key is present and within scope. The three address kinds fill separate
// members of the same address rule, so text, TON and NPI can be configured independently and in
// any order.
void apply_row(conf_section_t *s, creation_t *cr, const key_row &row)
{
  connector_t *c = cr->connector;
  bool scoped = row.inout != kAll || row.protomask != 0;
  int found = 0;
  // Read as a number for every kind, even text, because this one call also tells whether the key
  // is present. The number itself is used only by the integer, integer option, TON and NPI kinds;
  // the other kinds fetch the value again in their own form.
  long v = dynconf3_section_get_long_value_or_empty(s, (conf_name_t)row.key, 0, &found);
  // Leaving here keeps the default set before the loop. It also comes before the scope check, so a
  // key is refused for its scope only when the section really contains it.
  if (!found)
    return;
  // A refused key returns before the switch, so nothing of it is stored.
  if (scoped && !connector_valid_option(cr, row.key, row.inout, row.protomask))
    return;
  switch (row.kind) {
  case KEY_FLAG:
    // The helper is given the key and not the number read above, and it works on the creation
    // record's flag word, not on the connector.
    connector_set_flag(s, row.key, &cr->flags[row.word], row.bit);
    break;
  case KEY_INT:
    c->*row.ifield = (int)v;
    break;
  case KEY_TEXT:
    // The address of the field is passed, not its value, so that the helper can replace the
    // pointer held in the connector.
    connector_set_string(s, cr, row.key, &(c->*row.sfield));
    break;
  case KEY_OPTION:
    connector_set_option(s, cr, row.key, row.optionkey);
    break;
  case KEY_OPTION_INT:
    connector_option_addint(c, row.optionkey, (int)v);
    break;
  case KEY_FOPTION:
    connector_set_foption(s, cr, row.key, row.optionkey);
    break;
  case KEY_FOPTION_INT:
    connector_foption_addint(c, row.optionkey, (int)v);
    break;
  case KEY_ADDR_TEXT: {
    // A local copy of the scratch buffer pointer. The read gets the address of this copy, so
    // cr->vbuf itself stays as it is even if the call makes t point elsewhere.
    vbuf_t *t = cr->vbuf;
    dynconf3_section_get_string_value(s, (conf_name_t)row.key, &t);
    addressinfo_t *a = row_address(c, row.bit);
    // The rule owns its address text, so the previous one is released before the new one takes its
    // place.
    kjo_free(a->address);
    // A private copy is needed because the scratch buffer is used again for later keys.
    a->address = xstrdup(vbuf_notnull(t));
    break;
  }
  case KEY_ADDR_TON:
    row_address(c, row.bit)->ton = (int)v;
    break;
  case KEY_ADDR_NPI:
    row_address(c, row.bit)->npi = (int)v;
    break;
  }
}

// Reads a file-valued key and hands the name to a loader.
bool file_key(conf_section_t *s, creation_t *cr, int key, int protomask, vbuf_t **name)
{
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, (conf_name_t)key, name, &found);
  // A key with an empty value counts as not given, so the caller leaves its field untouched and no
  // loader is called with an empty name.
  if (!found || vbuf_length(*name) == 0)
    return false;
  // With a mask of 0 the validity rule is not asked at all. The 0 passed for the direction leaves
  // that open, so a caller that also needs a direction must check it itself, as CHARGES does.
  return protomask == 0 || connector_valid_option(cr, key, 0, protomask);
}

// Hands a map file to the driver's reader for the key; a driver without
// one ignores it.
void connector_read_map(connector_t *c, int key, const char *filename)
{
  // The driver's readers form an array that ends with an entry whose key is 0. The pointer may
  // also be null, which the loop condition tests before it looks at an entry.
  const connector_map_reader_t *r = connector_driver(c)->map_readers;
  for (; r != nullptr && r->key != 0; r++)
    if (r->key == key) {
      // The first entry with the key handles the file and ends the search, so a second entry for
      // the same key would not be reached.
      r->read(c, filename);
      return;
    }
}

} // namespace

// Fills the connector in cr from section s, and needs cr->connector and the general settings in cr
// to be set beforehand. The connector's flag bits are gathered in cr->flags during this pass.
void connector_read_keys(conf_section_t *s, creation_t *cr)
{
  connector_t *c = cr->connector;
  // Defaults taken from the general settings.
  if (cr->pdulog)
    cr->flags[0] |= CONNF_PDULOG;
  // The general settings only add bits here. The table runs later, so a section can still turn one
  // off: with pdulogdb on and PDULOGDB = 0 in the section, the bit ends up clear.
  if (cr->pdulogdb)
    cr->flags[1] |= CONNF2_PDULOGDB;
  // The general setting is worded the other way round, so message bodies are enabled unless it is
  // switched on. The section's own key can still decide otherwise in the table.
  if (!cr->disable_messagebody)
    cr->flags[2] |= CONNF3_ENABLE_MESSAGEBODY;
  if (!cr->disable_messageoption)
    cr->flags[2] |= CONNF3_ENABLE_MESSAGEOPTION;
  // These values must be stored before the table is walked, as a row whose key is absent writes
  // nothing. Moved below the loop, they would wipe out what the section configured.
  c->qpriority = 3;
  c->maxfailedsleep = 60;
  c->maxfailedconnects = 3;
  c->retrytime = 30;
  c->qemaxtries = 0;
  c->first_trn = 1;
  c->default_dlr_in = c->default_dlr_out = 0;
  // -1 means that nothing is forced, which keeps an absent key apart from a forced value of 0.
  c->force_dlr_in = c->force_dlr_out = -1;
  c->destport_in = c->sourceport_in = 0;
  c->mms_charcode = 0;
  c->simulate = 0;
  c->msgdelay = 0;
  c->waitdelay = c->waitbeforeconnect = 0;
  c->pollreceive = 0;
  c->delayfirstmessage = 0;
  c->logmessage = 0;

  // The creation record carries the flags from one row to the next, so each row sees the effect of
  // those before it.
  for (const key_row &row : key_rows)
    apply_row(s, cr, row);

  // Keys whose value is transformed on the way in.
  vbuf_t *v = cr->vbuf;
  // Shared by the reads below, and tested straight after each one, before the next read overwrites
  // it. The same goes for the buffer v, whose content has to be copied or used before another key
  // is read.
  int found = 0;
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_PROMPT, &v, &found);
  // The prompt is accepted only for incoming connectors, whatever their protocol.
  if (found && connector_valid_option(cr, CONF_CONNECTOR_PROMPT, kIn, 0)) {
    vbuf_init(&c->prompt);
    // Copies the text out of the shared buffer and then adds a line end, so a configured "login:"
    // is kept as "login:" followed by a newline.
    vbuf_appendbuf(&c->prompt, v);
    vbuf_append(&c->prompt, "\n");
  }
  dynconf3_section_get_string_value_or_empty(s, CONF_CONNECTOR_FORCE_VP, &v, &found);
  // An absent key leaves the field alone, an empty value gives -2, and other text is converted to
  // a number. The marker -2 lets later code tell an empty value from a configured 0.
  if (found)
    c->force_vp = vbuf_length(v) == 0 ? -2 : vbuf_atoi(v, CONNECTOR_OPTION_ABSENT);
  int n = (int)dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_MSGDELAY, 0, &found);
  // The stored delay is a hundred times the configured number: MSGDELAY = 5 gives 500. Without the
  // key the 0 from the defaults stays.
  if (found)
    c->msgdelay = n * 100;
  // The comparison reduces the value to 0 or 1, so 7 is stored as 1, and a negative number or a
  // missing key as 0.
  c->simulate = dynconf3_section_get_long_value(s, CONF_CONNECTOR_SIMULATE, 0) > 0;
  for (int key : {CONF_CONNECTOR_SCAADDRTON, CONF_CONNECTOR_SCAADDRNPI}) {
    n = (int)dynconf3_section_get_long_value_or_empty(s, (conf_name_t)key, 0, &found);
    // The scope is checked before the sign, so a value of 0 on a connector that is not GSM still
    // goes through the validity rule. On a GSM connector, 0 and negative numbers add no option.
    if (found && connector_valid_option(cr, key, 0, kGsm) && n > 0)
      connector_option_addint(c, key == CONF_CONNECTOR_SCAADDRTON ? YRP_KEY_SCAADDRTON : YRP_KEY_SCAADDRNPI, n);
  }
  // UCS2MAPPING and BINARYMAPPING win over the NO... keys read above.
  if (dynconf3_section_get_long_value(s, CONF_CONNECTOR_UCS2MAPPING, 0) > 0)
    cr->flags[0] &= ~CONNF_NOUCS2MAPPING;
  // Only a positive value acts. NOBINARYMAPPING = 1 with BINARYMAPPING = 1 leaves the bit clear,
  // while BINARYMAPPING = 0 changes nothing and the bit stays set.
  if (dynconf3_section_get_long_value(s, CONF_CONNECTOR_BINARYMAPPING, 0) > 0)
    cr->flags[0] &= ~CONNF_NOBINARYMAPPING;
  // HEXID also marks that the choice was made, whatever its value.
  dynconf3_section_get_long_value_or_empty(s, CONF_CONNECTOR_HEXID, 0, &found);
  // Compares the protocol directly, because the table row for HEXID has already put the key
  // through the validity rule. On SMPP, HEXID = 0 leaves CONNF_HEXID clear but sets this bit,
  // which tells a deliberate 0 from a missing key.
  if (found && c->protocol == PROTOCOL_SMPP)
    cr->flags[1] |= CONNF2_HEXID_SET;
  // DEFAULT_DLR and FORCE_DLR give the defaults of both directions.
  int dlr = (int)dynconf3_section_get_long_value(s, CONF_CONNECTOR_DEFAULT_DLR, 0);
  // The common value serves as the fallback of each direction's own key. DEFAULT_DLR = 1 with
  // DEFAULT_DLR_IN = 0 gives 0 for incoming and 1 for outgoing.
  c->default_dlr_in = (int)dynconf3_section_get_long_value(s, CONF_CONNECTOR_DEFAULT_DLR_IN, dlr);
  c->default_dlr_out = (int)dynconf3_section_get_long_value(s, CONF_CONNECTOR_DEFAULT_DLR_OUT, dlr);
  // The variable is used again for the forced pair, now starting from -1. With only FORCE_DLR_OUT
  // = 1 in the section, incoming stays at -1 and outgoing becomes 1.
  dlr = (int)dynconf3_section_get_long_value(s, CONF_CONNECTOR_FORCE_DLR, -1);
  c->force_dlr_in = (int)dynconf3_section_get_long_value(s, CONF_CONNECTOR_FORCE_DLR_IN, dlr);
  c->force_dlr_out = (int)dynconf3_section_get_long_value(s, CONF_CONNECTOR_FORCE_DLR_OUT, dlr);

  // Texts served as fields of their own.
  if (connector_set_vbuf(s, CONF_CONNECTOR_ROUTE, &c->route) == 0)
    vbuf_init(&c->route);
  connector_set_vbuf(s, CONF_CONNECTOR_DEFAULT_PROTOCOLID, &c->default_protocolid);
  connector_set_vbuf(s, CONF_CONNECTOR_FORCE_PROTOCOLID, &c->force_protocolid);

  // Lists and rule files.
  if (file_key(s, cr, CONF_CONNECTOR_ROUTING, 0, &v))
    c->routelist = routelist_load(c->routelist, vbuf_tostring(v));
  // The list held so far is passed to the loader and the field takes whatever comes back. When the
  // key is missing or empty, the current list stays in place.
  if (file_key(s, cr, CONF_CONNECTOR_REDIRECT_ROUTING, 0, &v))
    c->redirect_routelist = routelist_load(c->redirect_routelist, vbuf_tostring(v));
  // The second argument is what tells the two lists apart: 1 for the white list, 0 for the black
  // list.
  if (file_key(s, cr, CONF_CONNECTOR_WHITELIST, 0, &v))
    c->aclwhite = acl_load(vbuf_tostring(v), 1);
  if (file_key(s, cr, CONF_CONNECTOR_BLACKLIST, 0, &v))
    c->aclblack = acl_load(vbuf_tostring(v), 0);
  // The value is the name of a filter list to look up, not a file to load. The direction is
  // checked here because file_key can check only protocols, and only after a non-empty name was
  // found.
  if (file_key(s, cr, CONF_CONNECTOR_CHARGES, 0, &v) && connector_valid_option(cr, CONF_CONNECTOR_CHARGES, kOut, 0))
    c->charges = filterlist_findbyname(vbuf_tostring(v));
  // Map files: the key is checked against the protocol here, the file is
  // read by the driver's reader for it.
  struct {
    int key;
    // Protocol on which the key is allowed: the first three maps belong to UCP connectors, the
    // last to SMPP ones.
    int protomask;
  } const map_keys[] = {{CONF_CONNECTOR_SMPP_ESME_TO_UCP_EC_MAP, kUcp},
                        {CONF_CONNECTOR_SMPP_NEC_TO_UCP_MAP, kUcp},
                        {CONF_CONNECTOR_UCP_MERR_TO_MERS_MAP, kUcp},
                        {CONF_CONNECTOR_UCP_TO_SMPP_MAP, kSmpp}};
  // A map is read only if the key has a file name, the protocol is allowed and the driver lists a
  // reader for that key.
  for (const auto &m : map_keys)
    if (file_key(s, cr, m.key, m.protomask, &v))
      connector_read_map(c, m.key, vbuf_tostring(v));

  // Pairs each key with the list it fills, so one loop serves all four and a further list of this
  // type needs just another entry.
  struct {
    int key;
    list_t *C::*field;
  } const replacements[] = {{CONF_CONNECTOR_REPLACEPREFIX, &C::replacements},
                            {CONF_CONNECTOR_REPLACEPREFIX_IN, &C::replacements_in},
                            {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR, &C::replacements_source},
                            {CONF_CONNECTOR_REPLACEPREFIX_SOURCEADDR_IN, &C::replacements_source_in}};
  for (const auto &r : replacements) {
    // There is no test for presence here: the field is assigned on each pass, from whatever values
    // were collected for the key.
    pbuf_t *values = connector_values(s, r.key);
    c->*r.field = connector_parsereplacelist(values);
    // The collected values belong to this loop and are released once parsed, so the list kept in
    // the connector must not depend on them.
    pbuf_free(values);
  }
  // Same scheme as the prefix lists, but with a different list type and parser, which is why the
  // two tables cannot be merged.
  struct {
    int key;
    sublist_t *C::*field;
  } const regexps[] = {{CONF_CONNECTOR_REGEXP_MESSAGE, &C::regexp_message},
                       {CONF_CONNECTOR_REGEXP_KEYWORD, &C::regexp_keyword},
                       {CONF_CONNECTOR_REGEXP_SOURCEADDR, &C::regexp_sourceaddr},
                       {CONF_CONNECTOR_REGEXP_SOURCEADDR_IN, &C::regexp_sourceaddr_in},
                       {CONF_CONNECTOR_REGEXP_DESTADDR, &C::regexp_destaddr},
                       {CONF_CONNECTOR_REGEXP_DESTADDR_IN, &C::regexp_destaddr_in}};
  for (const auto &r : regexps) {
    // Collected afresh for each key and freed before the next round, so one key's expressions do
    // not mix with another's.
    pbuf_t *values = connector_values(s, r.key);
    c->*r.field = connector_parseregexplist(values);
    pbuf_free(values);
  }

  // Proxy targets: their partners' later parts follow the first part.
  for (int key : {CONF_CONNECTOR_PROXY, CONF_CONNECTOR_PROXYRAW}) {
    // PROXY is read before PROXYRAW. If a section has both and they are accepted, the second
    // replaces the targets of the first.
    dynconf3_section_get_string_value_or_empty(s, (conf_name_t)key, &v, &found);
    // Proxying is accepted only for incoming UCP or SMPP connectors. Otherwise the loop moves on
    // before the current targets are touched.
    if (!found || !connector_valid_option(cr, key, kIn, kUcp | kSmpp))
      continue;
    // The targets held so far are cleared before the field gets the new ones, so lists from two
    // keys are not joined.
    proxy_clear(c->proxies);
    c->proxies = proxy_parse(vbuf_tostring(v));
    // The parser may return null, so that is tested before the flag is written. The flag goes on
    // the entry the field points to, and only for PROXYRAW.
    if (c->proxies != nullptr && key == CONF_CONNECTOR_PROXYRAW)
      c->proxies->flags |= PROXYCONFIG_RAW;
    // An accepted proxy key turns this bit on after the table has run, so it overrides a CMR = 0
    // in the same section.
    cr->flags[0] |= CONNF_CMR;
  }
}
