/*
 * wsp.cpp - WBXML documents and the WSP push PDUs that carry them.
 *
 * A document travels three ways: XML text (from applications, read with
 * libxml2 into a node tree), WBXML (compiled from the tree with the code
 * pages of its document type) and the push PDU around the WBXML. The code
 * pages live in four tables built once by wsp_init; lookups are linear
 * scans, documents being one push message each.
 *
 * The compiler keeps two rules the format imposes on every byte it
 * writes: a token is only valid in the code page that is current where it
 * stands (so a page switch precedes any token of another page), and the
 * bytes WBXML reserves as global tokens (0x80-0x84, 0xC0-0xC4) never stand
 * for attribute values, even where a table lists them; such text is
 * written as an inline string. The decoder reads what the compiler writes
 * and trusts nothing: every read is bounded by the data's end and the
 * element nesting by a fixed depth.
 *
 * XML from outside is read without external entities, DTD loading or
 * network access; a document that declares an external entity is refused.
 */
#include "wsp.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <span>

#include "xlog.h"
#include "xstring.h"

namespace {

/* ---- code-page tables ---------------------------------------------------- */

struct TagDef {
  // Code page the token belongs to. The same byte can stand for different names on different
  // pages, so page and byte are looked up together.
  int page;
  // Tag identity in the low six bits. The top two bits stay clear here because compile_node and
  // read_element use them as flags: 0x80 for attributes, 0x40 for content. The tag 0x06 with both
  // goes out as 0xC6.
  int byte;
  const char *name;
};

// One attribute-start token. It stands for the attribute's name and, if prefix is not empty, also
// for the beginning of its value, so several rows may share a name.
struct AttrDef {
  int page;
  int byte;
  const char *name;
  // The beginning of the value that the token already carries. Empty marks the bare attribute,
  // whose whole value must follow the token.
  const char *prefix;
  // WBXML_ATTR_DATE makes the compiler pack a value as opaque digits instead of text; 0 means
  // ordinary text.
  int flags;
};

// A piece of text that may appear anywhere in an attribute value and is written as one byte.
struct ValueDef {
  int page;
  int byte;
  const char *text;
};

// Describes one document type. The spans point at the constexpr arrays below and own nothing;
// table_create copies their contents into the run-time lists.
struct TableDef {
  // The number written as the public identifier in the WBXML header, and the key of
  // findtable_bypublicid.
  int publicid;
  // What wbxml_findtable compares with: a formal public identifier, or, for the browser settings,
  // a content type.
  const char *name;
  std::span<const TagDef> tags;
  std::span<const AttrDef> attributes;
  std::span<const ValueDef> values;
};

constexpr const char PUBLICID_SI[] = "-//WAPFORUM//DTD SI 1.0//EN";
constexpr const char PUBLICID_SL[] = "-//WAPFORUM//DTD SL 1.0//EN";
constexpr const char PUBLICID_PROV[] = "-//WAPFORUM//DTD PROV 1.0//EN";
constexpr const char CT_BROWSER_SETTINGS[] = "application/x-wap-prov.browser-settings";

// The hand-written SI builder in wap.cpp uses these same tags with the flag bits already set: 0x45
// is si with content, 0xC6 is indication with attributes and content.
constexpr TagDef si_tags[] = {{0, 0x05, "si"}, {0, 0x06, "indication"}, {0, 0x07, "info"}, {0, 0x08, "item"}};

// Attribute bytes stay below 0x80 and value bytes start at 0x80 in these tables. read_attributes
// tells a new attribute from more value text by that alone, so new rows have to keep to it.
constexpr AttrDef si_attributes[] = {
    {0, 0x05, "action", "signal-none", 0},
    {0, 0x06, "action", "signal-low", 0},
    {0, 0x07, "action", "signal-medium", 0},
    {0, 0x08, "action", "signal-high", 0},
    {0, 0x09, "action", "delete", 0},
    {0, 0x0A, "created", "", WBXML_ATTR_DATE},
    {0, 0x0B, "href", "", 0},
    {0, 0x0C, "href", "http://", 0},
    {0, 0x0D, "href", "http://www.", 0},
    {0, 0x0E, "href", "https://", 0},
    {0, 0x0F, "href", "https://www.", 0},
    {0, 0x10, "si-expires", "", WBXML_ATTR_DATE},
    {0, 0x11, "si-id", "", 0},
    {0, 0x12, "class", "", 0},
};

// Shared by SI and SL. The texts are matched anywhere in the value after the start token's prefix,
// not just at its end.
constexpr ValueDef web_values[] = {{0, 0x85, ".com/"}, {0, 0x86, ".edu/"}, {0, 0x87, ".net/"}, {0, 0x88, ".org/"}};

constexpr TagDef sl_tags[] = {{0, 0x05, "sl"}};

constexpr AttrDef sl_attributes[] = {
    {0, 0x05, "action", "execute-low", 0},
    {0, 0x06, "action", "execute-high", 0},
    {0, 0x07, "action", "cache", 0},
    {0, 0x08, "href", "", 0},
    {0, 0x09, "href", "http://", 0},
    {0, 0x0A, "href", "http://www.", 0},
    {0, 0x0B, "href", "https://", 0},
    {0, 0x0C, "href", "https://www.", 0},
};

// Both page 1 tags also exist on page 0. The compiler starts on page 0 and prefers the current
// page, so with these rows it never has to switch tag pages; the decoder still needs the page 1
// rows for documents that do.
constexpr TagDef prov_tags[] = {{0, 0x05, "wap-provisioningdoc"},
                                {0, 0x06, "characteristic"},
                                {0, 0x07, "parm"},
                                {1, 0x06, "characteristic"},
                                {1, 0x07, "parm"}};

// Some bytes mean different things per page: 0x55 is NAPDEF on page 0 and APPLICATION on page 1.
// Some names are prefixes of others (PXADDR, PXADDRTYPE, PXADDR-FQDN); attribute_token takes the
// longest match, so the order of such rows does not matter.
constexpr AttrDef prov_attributes[] = {
    {0, 0x45, "version", "", 0},
    {0, 0x46, "version", "1.0", 0},
    {0, 0x50, "type", "", 0},
    {1, 0x50, "type", "", 0},
    {0, 0x51, "type", "PXLOGICAL", 0},
    {0, 0x52, "type", "PXPHYSICAL", 0},
    {0, 0x53, "type", "PORT", 0},
    {1, 0x53, "type", "PORT", 0},
    {0, 0x54, "type", "VALIDITY", 0},
    {0, 0x55, "type", "NAPDEF", 0},
    {1, 0x55, "type", "APPLICATION", 0},
    {0, 0x56, "type", "BOOTSTRAP", 0},
    {1, 0x56, "type", "APPADDR", 0},
    {0, 0x57, "type", "VENDORCONFIG", 0},
    {1, 0x57, "type", "APPAUTH", 0},
    {0, 0x58, "type", "CLIENTIDENTITY", 0},
    {1, 0x58, "type", "CLIENTIDENTITY", 0},
    {0, 0x59, "type", "PXAUTHINFO", 0},
    {1, 0x59, "type", "RESOURCE", 0},
    {0, 0x5A, "type", "NAPAUTHINFO", 0},
    {0, 0x5B, "type", "ACCESS", 0},
    {0, 0x05, "name", "", 0},
    {1, 0x05, "name", "", 0},
    {0, 0x06, "value", "", 0},
    {1, 0x06, "value", "", 0},
    {0, 0x07, "name", "NAME", 0},
    {1, 0x07, "name", "NAME", 0},
    {0, 0x08, "name", "NAP-ADDRESS", 0},
    {0, 0x09, "name", "NAP-ADDRTYPE", 0},
    {0, 0x0A, "name", "CALLTYPE", 0},
    {0, 0x0B, "name", "VALIDUNTIL", 0},
    {0, 0x0C, "name", "AUTHTYPE", 0},
    {0, 0x0D, "name", "AUTHNAME", 0},
    {0, 0x0E, "name", "AUTHSECRET", 0},
    {0, 0x0F, "name", "LINGER", 0},
    {0, 0x10, "name", "BEARER", 0},
    {0, 0x11, "name", "NAPID", 0},
    {0, 0x12, "name", "COUNTRY", 0},
    {0, 0x13, "name", "NETWORK", 0},
    {0, 0x14, "name", "INTERNET", 0},
    {1, 0x14, "name", "INTERNET", 0},
    {0, 0x15, "name", "PROXY-ID", 0},
    {0, 0x16, "name", "PROXY-PROVIDER-ID", 0},
    {0, 0x17, "name", "DOMAIN", 0},
    {0, 0x18, "name", "PROVURL", 0},
    {0, 0x19, "name", "PXAUTH-TYPE", 0},
    {0, 0x1A, "name", "PXAUTH-ID", 0},
    {0, 0x1B, "name", "PXAUTH-PW", 0},
    {0, 0x1C, "name", "STARTPAGE", 0},
    {1, 0x1C, "name", "STARTPAGE", 0},
    {0, 0x1D, "name", "BASAUTH-ID", 0},
    {0, 0x1E, "name", "BASAUTH-PW", 0},
    {0, 0x1F, "name", "PUSHENABLED", 0},
    {0, 0x20, "name", "PXADDR", 0},
    {0, 0x21, "name", "PXADDRTYPE", 0},
    {0, 0x22, "name", "TO-NAPID", 0},
    {1, 0x22, "name", "TO-NAPID", 0},
    {0, 0x23, "name", "PORTNBR", 0},
    {1, 0x23, "name", "PORTNBR", 0},
    {0, 0x24, "name", "SERVICE", 0},
    {1, 0x24, "name", "SERVICE", 0},
    {0, 0x25, "name", "LINKSPEED", 0},
    {0, 0x26, "name", "DNLINKSPEED", 0},
    {0, 0x27, "name", "LOCAL-ADDR", 0},
    {0, 0x28, "name", "LOCAL-ADDRTYPE", 0},
    {0, 0x29, "name", "CONTEXT-ALLOW", 0},
    {0, 0x2A, "name", "TRUST", 0},
    {0, 0x2B, "name", "MASTER", 0},
    {0, 0x2C, "name", "SID", 0},
    {0, 0x2D, "name", "SOC", 0},
    {0, 0x2E, "name", "WSP-VERSION", 0},
    {1, 0x2E, "name", "AACCEPT", 0},
    {0, 0x2F, "name", "PHYSICAL-PROXY-ID", 0},
    {1, 0x2F, "name", "AAUTHDATA", 0},
    {0, 0x30, "name", "CLIENT-ID", 0},
    {1, 0x30, "name", "AAUTHLEVEL", 0},
    {0, 0x31, "name", "DELIVERY-ERR-SDU", 0},
    {1, 0x31, "name", "AAUTHNAME", 0},
    {0, 0x32, "name", "DELIVERY-ORDER", 0},
    {1, 0x32, "name", "AAUTHSECRET", 0},
    {0, 0x33, "name", "TRAFFIC-CLASS", 0},
    {1, 0x33, "name", "AAUTHTYPE", 0},
    {0, 0x34, "name", "MAX-SDU-SIZE", 0},
    {1, 0x34, "name", "ADDR", 0},
    {0, 0x35, "name", "MAX-BITRATE-UPLINK", 0},
    {1, 0x35, "name", "ADDRTYPE", 0},
    {0, 0x36, "name", "MAX-BITRATE-DNLINK", 0},
    {1, 0x36, "name", "APPID", 0},
    {0, 0x37, "name", "RESIDUAL-BER", 0},
    {1, 0x37, "name", "APROTOCOL", 0},
    {0, 0x38, "name", "SDU-ERROR-RATIO", 0},
    {1, 0x38, "name", "PROVIDER-ID", 0},
    {0, 0x39, "name", "TRAFFIC-HANDL-PRIO", 0},
    {1, 0x39, "name", "TO-PROXY", 0},
    {0, 0x3A, "name", "TRANSFER-DELAY", 0},
    {1, 0x3A, "name", "URI", 0},
    {0, 0x3B, "name", "GUARANTEED-BITRATE-UPLINK", 0},
    {1, 0x3B, "name", "RULE", 0},
    {0, 0x3C, "name", "GUARANTEED-BITRATE-DNLINK", 0},
    {0, 0x3D, "name", "PXADDR-FQDN", 0},
    {0, 0x3E, "name", "PROXY-PW", 0},
    {0, 0x3F, "name", "PPGAUTH-TYPE", 0},
    {0, 0x47, "name", "PULLENABLED", 0},
    {0, 0x48, "name", "DNS-ADDR", 0},
    {0, 0x49, "name", "MAX-NUM-RETRY", 0},
    {0, 0x4A, "name", "FIRST-RETRY-TIMEOUT", 0},
    {0, 0x4B, "name", "REREG-THRESHOLD", 0},
    {0, 0x4C, "name", "T-BIT", 0},
    {0, 0x4E, "name", "AUTH-ENTITY", 0},
    {0, 0x4F, "name", "SPI", 0},
};

constexpr ValueDef prov_values[] = {
    {0, 0x85, "IPV4"},
    {0, 0x86, "IPV6"},
    {1, 0x86, "IPV6"},
    {0, 0x87, "E164"},
    {1, 0x87, "E164"},
    {0, 0x88, "ALPHA"},
    {1, 0x88, "ALPHA"},
    {0, 0x89, "APN"},
    {0, 0x8A, "SCODE"},
    {0, 0x8B, "TETRA-ITSI"},
    {0, 0x8C, "MAN"},
    {1, 0x8D, "APPSRV"},
    {1, 0x8E, "OBEX"},
    {0, 0x90, "ANALOG-MODEM"},
    {0, 0x91, "V.120"},
    {0, 0x92, "V.110"},
    {0, 0x93, "X.31"},
    {0, 0x94, "BIT-TRANSPARENT"},
    {0, 0x95, "DIRECT-ASYNCHRONOUS-DATA-SERVICE"},
    {0, 0x9A, "PAP"},
    {0, 0x9B, "CHAP"},
    {0, 0x9C, "HTTP-BASIC"},
    {0, 0x9D, "HTTP-DIGEST"},
    {0, 0x9E, "WTLS-SS"},
    {0, 0x9F, "MD5"},
    {0, 0xA2, "GSM-USSD"},
    {0, 0xA3, "GSM-SMS"},
    {0, 0xA4, "ANSI-136-GUTS"},
    {0, 0xA5, "IS-95-CDMA-SMS"},
    {0, 0xA6, "IS-95-CDMA-CSD"},
    {0, 0xA7, "IS-95-CDMA-PACKET"},
    {0, 0xA8, "ANSI-136-CSD"},
    {0, 0xA9, "ANSI-136-GPRS"},
    {0, 0xAA, "GSM-CSD"},
    {0, 0xAB, "GSM-GPRS"},
    {0, 0xAC, "AMPS-CDPD"},
    {0, 0xAD, "PDC-CSD"},
    {0, 0xAE, "PDC-PACKET"},
    {0, 0xAF, "IDEN-SMS"},
    {0, 0xB0, "IDEN-CSD"},
    {0, 0xB1, "IDEN-PACKET"},
    {0, 0xB2, "FLEX/REFLEX"},
    {0, 0xB3, "PHS-SMS"},
    {0, 0xB4, "PHS-CSD"},
    {0, 0xB5, "TETRA-SDS"},
    {0, 0xB6, "TETRA-PACKET"},
    {0, 0xB7, "ANSI-136-GHOST"},
    {0, 0xB8, "MOBITEX-MPAK"},
    {0, 0xB9, "CDMA2000-IX-SIMPLE-IP"},
    {0, 0xBA, "CDMA2000-IX-MOBILE-IP"},
    {0, 0xC5, "AUTOBAUDING"},
    {0, 0xCA, "CL-WSP"},
    {0, 0xCB, "CO-WSP"},
    {0, 0xCC, "CL-SEC-WSP"},
    {0, 0xCD, "CO-SEC-WSP"},
    {0, 0xCE, "CL-SEC-WTA"},
    {0, 0xCF, "CO-SEC-WTA"},
    {0, 0xD0, "OTA-HTTP-TO"},
    {0, 0xD1, "OTA-HTTP-TLS-TO"},
    {0, 0xD2, "OTA-HTTP-PO"},
    {0, 0xD3, "OTA-HTTP-TLS-PO"},
    /* Listed for completeness: these bytes are WBXML's EXT_T_0 to STR_T,
     * so the compiler never writes them as values. */
    {1, 0x80, ","},
    {1, 0x81, "HTTP-"},
    {1, 0x82, "BASIC"},
    {1, 0x83, "DIGEST"},
    {0, 0xE0, "AAA"},
    {0, 0xE1, "HA"},
};

// These documents have no public identifier of their own in this code; wsp_parsexml recognises
// them by the root element characteristics-list.
constexpr TagDef browser_tags[] = {{0, 0x05, "characteristics-list"}, {0, 0x06, "characteristic"}, {0, 0x07, "parm"}};

// Many complete values have a start token of their own, so value="9201" becomes the single byte
// 0x61. With 920155 the same token is followed by 55 as an inline string, because this type has no
// value table.
constexpr AttrDef browser_attributes[] = {
    {0, 0x06, "type", "ADDRESS", 0},
    {0, 0x07, "type", "URL", 0},
    {0, 0x08, "type", "NAME", 0},
    {0, 0x10, "name", "", 0},
    {0, 0x11, "value", "", 0},
    {0, 0x12, "name", "BEARER", 0},
    {0, 0x13, "name", "PROXY", 0},
    {0, 0x14, "name", "PORT", 0},
    {0, 0x15, "name", "NAME", 0},
    {0, 0x16, "name", "PROXY_TYPE", 0},
    {0, 0x17, "name", "URL", 0},
    {0, 0x18, "name", "PROXY_AUTHNAME", 0},
    {0, 0x19, "name", "PROXY_AUTHSECRET", 0},
    {0, 0x1A, "name", "SMS_SMSC_ADDRESS", 0},
    {0, 0x1B, "name", "USSD_SERVICE_CODE", 0},
    {0, 0x1C, "name", "GPRS_ACCESSPOINTNAME", 0},
    {0, 0x1D, "name", "PPP_LOGINTYPE", 0},
    {0, 0x1E, "name", "PROXY_LOGINTYPE", 0},
    {0, 0x21, "name", "CSD_DIALSTRING", 0},
    {0, 0x22, "name", "PPP_AUTHTYPE", 0},
    {0, 0x23, "name", "PPP_AUTHNAME", 0},
    {0, 0x24, "name", "PPP_AUTHSECRET", 0},
    {0, 0x28, "name", "CSD_CALLTYPE", 0},
    {0, 0x29, "name", "CSD_CALLSPEED", 0},
    {0, 0x45, "value", "GSM/CSD", 0},
    {0, 0x46, "value", "GSM/SMS", 0},
    {0, 0x47, "value", "GSM/USSD", 0},
    {0, 0x48, "value", "IS-I36/CSD", 0},
    {0, 0x49, "value", "GPRS", 0},
    {0, 0x60, "value", "9200", 0},
    {0, 0x61, "value", "9201", 0},
    {0, 0x62, "value", "9202", 0},
    {0, 0x63, "value", "9203", 0},
    {0, 0x64, "value", "AUTOMATIC", 0},
    {0, 0x65, "value", "MANUAL", 0},
    {0, 0x6A, "value", "AUTO", 0},
    {0, 0x6B, "value", "9600", 0},
    {0, 0x6C, "value", "14400", 0},
    {0, 0x6D, "value", "19200", 0},
    {0, 0x6E, "value", "28800", 0},
    {0, 0x6F, "value", "38400", 0},
    {0, 0x70, "value", "PAP", 0},
    {0, 0x71, "value", "CHAP", 0},
    {0, 0x72, "value", "ANALOGUE", 0},
    {0, 0x73, "value", "ISDN", 0},
    {0, 0x74, "value", "43200", 0},
    {0, 0x75, "value", "57600", 0},
    {0, 0x76, "value", "MSISDN_NO", 0},
    {0, 0x77, "value", "IPV4", 0},
    {0, 0x78, "value", "MS_CHAP", 0},
    {0, 0x7C, "type", "MMSURL", 0},
    {0, 0x7D, "type", "ID", 0},
    {0, 0x7E, "name", "ISP_NAME", 0},
    {0, 0x7F, "type", "BOOKMARK", 0},
};

// The number 1 in the last row goes into the header for browser settings. When wbxml_parse reads a
// 1 it leaves the record's public identifier alone, and the table is then found by the content
// type.
constexpr TableDef table_defs[] = {
    {5, PUBLICID_SI, si_tags, si_attributes, web_values},
    {6, PUBLICID_SL, sl_tags, sl_attributes, web_values},
    {11, PUBLICID_PROV, prov_tags, prov_attributes, prov_values},
    {1, CT_BROWSER_SETTINGS, browser_tags, browser_attributes, {}},
};

/* The tables in the order built; NULL outside wsp_init .. wsp_shutdown. */
pbuf_t *tables = nullptr;

// Packs page and byte into one integer so that a lookup is a single comparison: page 1, byte 0x55
// gives 0x10055. The low byte is the token as it goes on the wire, so appendbyte can be handed the
// packed value directly.
constexpr int token_of(int page, int byte)
{
  return page << 16 | (byte & 0xFF);
}

constexpr int page_of(int token)
{
  return token >> 16;
}

// Element destructor of the tag and value lists, which both hold wbxml_token_t.
void token_free(void *p)
{
  wbxml_token_t *t = static_cast<wbxml_token_t *>(p);
  vbuf_freeptr(&t->name);
  kjo_free(t);
}

void attribute_token_free(void *p)
{
  wbxml_attribute_token_t *t = static_cast<wbxml_attribute_token_t *>(p);
  vbuf_freeptr(&t->name);
  vbuf_freeptr(&t->prefix);
  kjo_free(t);
}

// Element destructor of the global list. The three inner lists are embedded in the table, hence
// pbuf_destroy for them and kjo_free for the table itself.
void table_free(void *p)
{
  wbxml_table_t *t = static_cast<wbxml_table_t *>(p);
  vbuf_freeptr(&t->name);
  pbuf_destroy(&t->tags);
  pbuf_destroy(&t->attributes);
  pbuf_destroy(&t->values);
  kjo_free(t);
}

// Builds an entry for a tag or for a value; for values, name holds the text the token stands for.
wbxml_token_t *token_create(int page, int byte, const char *name)
{
  wbxml_token_t *t = static_cast<wbxml_token_t *>(kjo_calloc(1, sizeof *t));
  t->token = token_of(page, byte);
  vbuf_init0(&t->name);
  vbuf_append(&t->name, name);
  return t;
}

// Turns a static description into a table that owns copies of its strings. Each list gets the
// destructor that fits its element type, so table_free can release everything through the lists.
wbxml_table_t *table_create(const TableDef &def)
{
  wbxml_table_t *t = static_cast<wbxml_table_t *>(kjo_calloc(1, sizeof *t));
  t->publicid = def.publicid;
  vbuf_init0(&t->name);
  vbuf_append(&t->name, def.name);
  pbuf_init(&t->tags, (int)def.tags.size() + 1, 8, token_free);
  pbuf_init(&t->attributes, (int)def.attributes.size() + 1, 8, attribute_token_free);
  pbuf_init(&t->values, (int)def.values.size() + 1, 8, token_free);
  for (const TagDef &d : def.tags)
    pbuf_append(&t->tags, token_create(d.page, d.byte, d.name));
  // Built in place instead of through token_create because attribute entries are a different
  // struct, with a prefix and flags.
  for (const AttrDef &d : def.attributes) {
    wbxml_attribute_token_t *a = static_cast<wbxml_attribute_token_t *>(kjo_calloc(1, sizeof *a));
    a->token = token_of(d.page, d.byte);
    a->flags = d.flags;
    vbuf_init0(&a->name);
    vbuf_append(&a->name, d.name);
    vbuf_init0(&a->prefix);
    vbuf_append(&a->prefix, d.prefix);
    pbuf_append(&t->attributes, a);
  }
  for (const ValueDef &d : def.values)
    pbuf_append(&t->values, token_create(d.page, d.byte, d.text));
  return t;
}

// The lists store untyped pointers, so the caller must name the type the list was filled with;
// nothing checks it.
template <typename T> T *element_at(const pbuf_t *p, int i)
{
  return static_cast<T *>(pbuf_getat(p, i));
}

// Returns a borrowed pointer into the global tables, valid until wsp_shutdown, or null when no
// table has the number.
const wbxml_table_t *findtable_bypublicid(int publicid)
{
  for (int i = 0; i < pbuf_size(tables); i++) {
    const wbxml_table_t *t = element_at<wbxml_table_t>(tables, i);
    if (t->publicid == publicid)
      return t;
  }
  return nullptr;
}

/* The table for a document: by its formal public identifier, else by its
 * content type text, else by the content type it names. */
const wbxml_table_t *table_for(const wsp_t *wsp)
{
  const wbxml_table_t *table = nullptr;
  if (wsp->publicid.len > 0)
    table = wbxml_findtable(wsp->publicid.ptr);
  if (table == nullptr && wsp->contenttype.len > 0)
    table = wbxml_findtable(wsp->contenttype.ptr);
  if (table == nullptr) {
    // Numbers 0 and 1 mark a type given as text, so those records are looked up by name instead.
    // An unknown name gives -1, which matches no branch and leaves the table null.
    int number = wsp->wellknown_contenttype > 1 ? wsp->wellknown_contenttype
                                                : wsp_contenttype_number(vbuf_notnull(&wsp->contenttype));
    if (number == WSP_CT_APPL_SIC)
      table = findtable_bypublicid(5);
    else if (number == WSP_CT_APPL_SLC)
      table = findtable_bypublicid(6);
    else if (number == WSP_CT_APPL_WAP_WBXML)
      table = findtable_bypublicid(11);
  }
  return table;
}

/* ---- nodes --------------------------------------------------------------- */

void attribute_free(void *p)
{
  attribute_t *a = static_cast<attribute_t *>(p);
  vbuf_freeptr(&a->name);
  vbuf_freeptr(&a->value);
  kjo_free(a);
}

// Gives node_free the signature a list destructor needs. Freeing a node frees its child list,
// which comes back here for each child, so a whole subtree goes with its root.
void node_release(void *p)
{
  node_free(static_cast<node_t *>(p));
}

// An empty name marks a text node: tree_from_xml creates such nodes, and compile_node writes their
// body as an inline string.
node_t *node_create(const char *name)
{
  node_t *n = static_cast<node_t *>(kjo_calloc(1, sizeof *n));
  vbuf_init0(&n->name);
  vbuf_init0(&n->body);
  vbuf_append(&n->name, name);
  return n;
}

// The node owns the new attribute. The returned pointer is for filling in the value afterwards, as
// read_attributes does, and must not be freed by the caller.
attribute_t *node_addattribute(node_t *node, const char *name, const char *value)
{
  attribute_t *a = static_cast<attribute_t *>(kjo_calloc(1, sizeof *a));
  vbuf_init0(&a->name);
  vbuf_init0(&a->value);
  vbuf_append(&a->name, name);
  vbuf_append(&a->value, value);
  // The list is created on first use, so a node without attributes keeps a null pointer here; the
  // loops over it rely on pbuf_size accepting that.
  if (node->attributes == nullptr)
    node->attributes = pbuf_create(4, 8, attribute_free);
  pbuf_append(node->attributes, a);
  return a;
}

// Takes ownership of child, which is freed with its parent from here on.
void node_addchild(node_t *node, node_t *child)
{
  if (node->children == nullptr)
    node->children = pbuf_create(4, 8, node_release);
  pbuf_append(node->children, child);
}

/* ---- XML to tree ------------------------------------------------------- */

bool is_chardata(const xmlNode *n)
{
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE || n->type == XML_ENTITY_REF_NODE;
}

// Empty text counts as blank too. This is what drops the line breaks and indentation between
// elements, which would otherwise become inline strings in the push.
bool is_blank(const vbuf_t *v)
{
  for (uint32_t i = 0; i < v->len; i++)
    if (!strchr(" \t\r\n", v->ptr[i]))
      return false;
  return true;
}

const char *xml_text(const xmlChar *s)
{
  return reinterpret_cast<const char *>(s);
}

/* An element and its subtree. A run of adjacent character data (text,
 * CDATA, entity references) becomes one text node unless it is blank;
 * comments and processing instructions are left out. */
node_t *tree_from_xml(xmlDoc *doc, xmlNode *element)
{
  node_t *node = node_create(xml_text(element->name));
  for (xmlAttr *a = element->properties; a != nullptr; a = a->next) {
    // The last argument asks libxml2 to put the text of entity references into the value. The
    // result is a copy that has to be released with xmlFree; null stands for an empty value.
    xmlChar *value = xmlNodeListGetString(doc, a->children, 1);
    node_addattribute(node, xml_text(a->name), value != nullptr ? xml_text(value) : "");
    xmlFree(value);
  }
  for (xmlNode *c = element->children; c != nullptr;) {
    if (is_chardata(c)) {
      node_t *text = node_create("");
      // This loop leaves c on the first node that is not character data, so the outer loop
      // continues without advancing. Text on the two sides of a comment therefore becomes two text
      // nodes.
      for (; c != nullptr && is_chardata(c); c = c->next) {
        xmlChar *s = xmlNodeGetContent(c);
        vbuf_append(&text->body, xml_text(s));
        xmlFree(s);
      }
      if (is_blank(&text->body))
        node_free(text);
      else
        node_addchild(node, text);
      continue;
    }
    // Recursion follows the nesting of the XML; the new child belongs to node at once.
    if (c->type == XML_ELEMENT_NODE)
      node_addchild(node, tree_from_xml(doc, c));
    c = c->next;
  }
  return node;
}

/* The name of the first external entity the document declares, or NULL.
 * Such an entity is never loaded, but a document that asks for one is not
 * one the gateway should pass on. */
const xmlChar *external_entity(const xmlDoc *doc)
{
  // The document type declaration's own entities are all there is to search, since the parser was
  // told not to load a DTD. The name returned belongs to doc, so it must be used before
  // xmlFreeDoc.
  if (doc->intSubset == nullptr)
    return nullptr;
  for (xmlNode *n = doc->intSubset->children; n != nullptr; n = n->next) {
    if (n->type != XML_ENTITY_DECL)
      continue;
    const xmlEntity *e = reinterpret_cast<const xmlEntity *>(n);
    if (e->etype == XML_EXTERNAL_GENERAL_PARSED_ENTITY || e->etype == XML_EXTERNAL_GENERAL_UNPARSED_ENTITY ||
        e->etype == XML_EXTERNAL_PARAMETER_ENTITY)
      return e->name;
  }
  return nullptr;
}

// The comparison is exact, case included. For any other identifier the result is 0, which
// wsp_contenttype_name turns into the wildcard type.
int contenttype_of_publicid(const char *publicid)
{
  if (strcmp(publicid, PUBLICID_PROV) == 0)
    return WSP_CT_APPL_WAP_WBXML;
  if (strcmp(publicid, PUBLICID_SI) == 0)
    return WSP_CT_APPL_SIC;
  if (strcmp(publicid, PUBLICID_SL) == 0)
    return WSP_CT_APPL_SLC;
  return 0;
}

/* ---- tree to WBXML ------------------------------------------------------- */

constexpr uint8_t WBXML_SWITCH_PAGE = 0x00;
// Global tokens keep their meaning on every code page, which is why the tag and attribute tables
// start at 0x05.
constexpr uint8_t WBXML_END = 0x01;
constexpr uint8_t WBXML_ENTITY = 0x02;
constexpr uint8_t WBXML_STR_I = 0x03;
constexpr uint8_t WBXML_LITERAL = 0x04;
constexpr uint8_t WBXML_STR_T = 0x83;
constexpr uint8_t WBXML_OPAQUE = 0xC3;
// The character set number of UTF-8, 106. It is below 128, so its variable-length form is this one
// byte.
constexpr uint8_t WBXML_CHARSET_UTF8 = 0x6A;

/* Bytes that are global tokens in attribute position (EXT_T_0..2, STR_T,
 * LITERAL_A, EXT_0..2, OPAQUE, LITERAL_AC) and so cannot be values. */
bool is_global_value_byte(int byte)
{
  return (byte >= 0x80 && byte <= 0x84) || (byte >= 0xC0 && byte <= 0xC4);
}

// Keeps the low eight bits, so a packed token loses its page here. The page has to be written
// separately, with a switch, before the token.
int appendbyte(vbuf_t *v, int byte)
{
  return vbuf_appendbyte(v, (char)(byte & 0xFF));
}

// The ranges are tested in ascending order, so each test relies on the ones before it. Types given
// as text have number 0 or 1 and get the first version.
int wbxml_version_for(int contenttype)
{
  if (contenttype <= 45)
    return 0x01;
  if (contenttype <= 52)
    return 0x02;
  if (contenttype <= 54)
    return 0x03;
  if (contenttype <= 63)
    return 0x04;
  return 0x05;
}

// Finds a tag by name. An entry on the current page wins because it needs no switch; otherwise the
// last match in table order is returned and the caller has to switch to its page. Null means the
// name is unknown.
const wbxml_token_t *tag_byname(const wbxml_table_t *table, int page, const vbuf_t *name)
{
  const wbxml_token_t *any = nullptr;
  for (int i = 0; i < pbuf_size(&table->tags); i++) {
    const wbxml_token_t *t = element_at<wbxml_token_t>(&table->tags, i);
    if (vbuf_strcmp(&t->name, name->ptr) != 0)
      continue;
    if (page_of(t->token) == page)
      return t;
    any = t;
  }
  return any;
}

// Comparing the lengths first keeps memcmp inside the value. The match is case-sensitive.
bool has_prefix(const vbuf_t *value, const vbuf_t *prefix)
{
  return prefix->len <= value->len && memcmp(value->ptr, prefix->ptr, prefix->len) == 0;
}

/* The attribute-start token for an attribute: the longest prefix of the
 * value among the tokens of its name, a token of the current page winning
 * ties so that no page switch is needed. A token standing for no prefix
 * (the bare attribute) matches any value; a token with a prefix only
 * values that begin with it. */
const wbxml_attribute_token_t *attribute_token(const wbxml_table_t *table, int page, const attribute_t *attr)
{
  // The best match on the current page and the best on other pages are tracked apart, each with
  // its prefix length, so that the cost of a switch can be weighed at the end.
  const wbxml_attribute_token_t *cur = nullptr, *other = nullptr;
  size_t curlen = 0, otherlen = 0;
  for (int i = 0; i < pbuf_size(&table->attributes); i++) {
    const wbxml_attribute_token_t *t = element_at<wbxml_attribute_token_t>(&table->attributes, i);
    if (vbuf_compare(&t->name, &attr->name) != 0)
      continue;
    bool current = page_of(t->token) == page;
    // A bare token fills the slot just while it is empty and leaves the length at 0, so a matching
    // prefix replaces it wherever it stands in the table.
    if (t->prefix.len == 0) {
      if (current && cur == nullptr)
        cur = t;
      else if (!current && other == nullptr)
        other = t;
    } else if (has_prefix(&attr->value, &t->prefix)) {
      if (current && (cur == nullptr || t->prefix.len > curlen)) {
        cur = t;
        curlen = t->prefix.len;
      } else if (!current && (other == nullptr || t->prefix.len > otherlen)) {
        other = t;
        otherlen = t->prefix.len;
      }
    }
  }
  // Another page wins only with a longer prefix. On page 0, type="APPLICATION" finds the bare 0x50
  // with length 0, while page 1 offers 0x55 with length 11, so the result is the page 1 token.
  if (cur != nullptr && (other == nullptr || otherlen <= curlen))
    return cur;
  return other;
}

/* The value token of the current page with the longest text that begins
 * at text (among equally long ones the later in table order). */
const wbxml_token_t *value_token_at(const wbxml_table_t *table, int page, const char *text, size_t left)
{
  const wbxml_token_t *best = nullptr;
  for (int i = 0; i < pbuf_size(&table->values); i++) {
    const wbxml_token_t *t = element_at<wbxml_token_t>(&table->values, i);
    // A value never causes a page switch. IPV4 is listed on page 0 alone, so on page 1 it is
    // written out as an inline string.
    if (page_of(t->token) != page || is_global_value_byte(t->token & 0xFF))
      continue;
    // Skipping empty texts matters: compile_attribute advances by the length of the token found
    // and would not move on with a length of 0.
    if (t->name.len == 0 || t->name.len > left || memcmp(text, t->name.ptr, t->name.len) != 0)
      continue;
    if (best == nullptr || t->name.len >= best->name.len)
      best = t;
  }
  return best;
}

// Writes a page switch if one is needed and records the new page. Tags and attributes have
// separate current pages, so this leaves tagspace alone. The page stays in force for later
// elements, and read_attributes keeps it in the same way.
void switch_attribspace(wsp_parseinfo_t *info, int page, const attribute_t *attr, vbuf_t *out)
{
  if (page == info->attribspace)
    return;
  appendbyte(out, WBXML_SWITCH_PAGE);
  appendbyte(out, page);
  info->attribspace = page;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Switching to attrib space %d for attrib %s=%s\n", __func__, page,
       attr->name.ptr, attr->value.ptr);
}

/* Appends one attribute; false (nothing written) when the table has no
 * token for it. */
bool compile_attribute(wsp_parseinfo_t *info, const attribute_t *attr, vbuf_t *out)
{
  // No token means that the table knows neither the bare name nor a prefix of this value. SI has
  // no bare action, for example, so an action that begins with none of the listed words is left
  // out.
  const wbxml_attribute_token_t *t = attribute_token(info->table, info->attribspace, attr);
  if (t == nullptr)
    return false;
  switch_attribspace(info, page_of(t->token), attr, out);
  appendbyte(out, t->token);
  const vbuf_t *value = &attr->value;
  // The start token already says everything: action="signal-medium" in SI is the single byte 0x07.
  // An empty value of a bare attribute ends here too.
  if (t->prefix.len == value->len)
    return true;
  // Dates are packed two digits to a byte, with separators skipped and trailing zero bytes
  // dropped: 10:30:00 gives the digits 103000 and is written as C3 02 10 30.
  if (t->prefix.len == 0 && (t->flags & WBXML_ATTR_DATE) != 0) {
    wap_addopaque2(out, value->ptr, (int)value->len);
    return true;
  }
  // True while an inline string has been started and not yet closed. It gathers neighbouring plain
  // characters into one string, and the terminator must be written before any token.
  bool open = false;
  // Starts behind the prefix and tries a value token at every position. On provisioning page 0,
  // value="CHAP,PAP" becomes 06 9B 03 2C 00 9A: the start token, CHAP, the inline comma with its
  // terminator, then PAP.
  for (size_t i = t->prefix.len; i < value->len;) {
    const wbxml_token_t *v = value_token_at(info->table, info->attribspace, value->ptr + i, value->len - i);
    if (v != nullptr) {
      if (open)
        appendbyte(out, 0);
      open = false;
      appendbyte(out, v->token);
      i += v->name.len;
    } else {
      if (!open)
        appendbyte(out, WBXML_STR_I);
      open = true;
      appendbyte(out, value->ptr[i++]);
    }
  }
  if (open)
    appendbyte(out, 0);
  return true;
}

// Writes one node and its subtree. info carries the current tag and attribute pages through the
// recursion, so nodes have to be compiled in the order in which their bytes are read back.
void compile_node(wsp_parseinfo_t *info, const node_t *node, vbuf_t *out)
{
  if (node->name.len == 0) {
    appendbyte(out, WBXML_STR_I);
    vbuf_append(out, node->body.ptr);
    appendbyte(out, 0);
    return;
  }
  const wbxml_token_t *tag = tag_byname(info->table, info->tagspace, &node->name);
  if (tag == nullptr)
    return; /* unknown elements go with their subtree */
  int page = page_of(tag->token);
  // The switch must come before the tag byte, since a reader looks the tag up on the page current
  // at that point.
  if (page != info->tagspace) {
    appendbyte(out, WBXML_SWITCH_PAGE);
    appendbyte(out, page);
    info->tagspace = page;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Switching to tag space %d for tag %s\n", __func__, page, node->name.ptr);
  }
  /* Attributes are compiled first: the attribute flag may only be set
   * when at least one attribute follows. */
  vbuf_t attrs;
  // Attribute page switches also land in this buffer, so they end up behind the tag byte, in the
  // attribute list where the reader expects them.
  vbuf_init0(&attrs);
  bool anyattr = false;
  for (int i = 0; i < pbuf_size(node->attributes); i++)
    anyattr |= compile_attribute(info, element_at<attribute_t>(node->attributes, i), &attrs);
  bool haschildren = pbuf_size(node->children) > 0;
  // The low six bits are the tag; the flags tell the reader which lists follow. The tag 0x05 with
  // children and no attributes becomes 0x45. Each flag set here needs its own WBXML_END below.
  appendbyte(out, (tag->token & 0x3F) | (anyattr ? 0x80 : 0) | (haschildren ? 0x40 : 0));
  if (anyattr) {
    vbuf_appendbuf(out, &attrs);
    appendbyte(out, WBXML_END);
  }
  vbuf_freeptr(&attrs);
  if (haschildren) {
    for (int i = 0; i < pbuf_size(node->children); i++)
      compile_node(info, element_at<node_t>(node->children, i), out);
    appendbyte(out, WBXML_END);
  }
}

/* ---- WBXML to tree ------------------------------------------------------- */

/* Elements nested deeper than this are refused: real push documents are a
 * few levels deep, and the decoder recurses once per level. */
constexpr int MAX_DEPTH = 64;

// Position in the WBXML being decoded. p moves from data towards end, which is one past the last
// byte. Code pages, string table and nesting depth live in info, so the recursive readers share
// them.
struct Reader {
  wsp_parseinfo_t *info;
  const unsigned char *data;
  const unsigned char *p;
  const unsigned char *end;

  int pos() const { return (int)(p - data); }
  bool more() const { return p < end; }
};

// Reads seven bits per byte, high group first, at most five bytes: 81 00 is 128. On failure the
// result is -1 and the position does not move.
int64_t read_uintvar(Reader &r)
{
  return wap_decode_varint(&r.p, r.end);
}

/* A NUL-terminated inline string. */
bool read_inline(Reader &r, vbuf_t *to)
{
  // The search stops at the end of the data, so a missing terminator fails instead of running on.
  // The position and the target buffer are then unchanged.
  const unsigned char *nul = static_cast<const unsigned char *>(memchr(r.p, 0, (size_t)(r.end - r.p)));
  if (nul == nullptr)
    return false;
  vbuf_append2(to, r.p, (int)(nul - r.p));
  r.p = nul + 1;
  return true;
}

/* Opaque data as two characters per byte, one per half. */
bool read_opaque(Reader &r, vbuf_t *to)
{
  int64_t n = read_uintvar(r);
  // The announced length is checked against what is left before any byte is read.
  if (n < 0 || n > r.end - r.p)
    return false;
  for (int64_t i = 0; i < n; i++) {
    // Undoes the digit packing of wap_addopaque2: the bytes 10 30 become the text 1030. Zero bytes
    // dropped when packing are not restored, so 103000 comes back as 1030.
    appendbyte(to, '0' + (r.p[i] >> 4));
    appendbyte(to, '0' + (r.p[i] & 0x0F));
  }
  r.p += n;
  return true;
}

/* A reference into the string table. */
bool read_strtable(Reader &r, vbuf_t *to)
{
  int64_t index = read_uintvar(r);
  const vbuf_t *table = &r.info->stringtable;
  if (index < 0 || index >= table->len)
    return false;
  // The index is a byte offset, not an entry number, and may point into the middle of a string. An
  // entry without a terminator runs to the end of the table.
  const char *s = table->ptr + index;
  const char *nul = static_cast<const char *>(memchr(s, 0, table->len - (size_t)index));
  vbuf_append2(to, s, nul != nullptr ? (int)(nul - s) : (int)(table->len - (size_t)index));
  return true;
}

// Always returns false, so a reader can log the token and fail in one statement.
bool unsupported(int token)
{
  xlog(XF_GENERAL + XL_WARNING, "%s: unsupported token %d\n", __func__, token);
  return false;
}

// Reads an attribute list up to its WBXML_END and adds the attributes to node. Running out of data
// first is a failure; the attributes added so far stay on the node, and read_element frees them
// with it.
bool read_attributes(Reader &r, node_t *node)
{
  wsp_parseinfo_t *info = r.info;
  // The attribute that value tokens add to. It is null until a start token has been read, so a
  // list that opens with value data is refused.
  attribute_t *cur = nullptr;
  for (;;) {
    if (!r.more())
      return false;
    int b = *r.p++;
    if (b == WBXML_END)
      return true;
    switch (b) {
    case WBXML_SWITCH_PAGE:
      if (!r.more())
        return false;
      // Applies to the tokens that follow and stays set after this element, as in
      // switch_attribspace.
      info->attribspace = *r.p++;
      continue;
    case WBXML_STR_I:
      if (cur == nullptr || !read_inline(r, &cur->value))
        return false;
      continue;
    case WBXML_OPAQUE:
      if (cur == nullptr || !read_opaque(r, &cur->value))
        return false;
      continue;
    case WBXML_STR_T:
      if (cur == nullptr || !read_strtable(r, &cur->value))
        return false;
      continue;
    case WBXML_LITERAL:
      cur = node_addattribute(node, "", "");
      continue;
    case WBXML_ENTITY:
      return unsupported(b);
    default:
      break;
    }
    // Value tokens have the top bit set and start tokens do not. Global tokens were handled by the
    // cases above or are refused here, so what remains is looked up on the current attribute page.
    if (b >= 0x80) {
      if (is_global_value_byte(b))
        return unsupported(b);
      const char *text = wbxml_findvalue(info->table, token_of(info->attribspace, b));
      if (text == nullptr || cur == nullptr)
        return false;
      vbuf_append(&cur->value, text);
    } else {
      const wbxml_attribute_token_t *t = wbxml_findattrib(info->table, info->attribspace, b);
      if (t == nullptr)
        return false;
      // The token's prefix becomes the beginning of the value and later tokens extend it: 06 9B 03
      // 2C 00 9A on provisioning page 0 gives an empty value, then CHAP, a comma and PAP.
      cur = node_addattribute(node, t->name.ptr, t->prefix.ptr);
    }
  }
}

node_t *read_element(Reader &r);

// Reads an element's content up to its WBXML_END. Text is gathered in the element's own body,
// whereas tree_from_xml stores text as nameless child nodes.
bool read_content(Reader &r, node_t *node)
{
  for (;;) {
    if (!r.more())
      return false;
    // The byte is only looked at here. Cases that handle it step over it themselves; in the
    // default case read_element needs it unread, whether it is a tag or a page switch in front of
    // one.
    int b = *r.p;
    switch (b) {
    case WBXML_END:
      r.p++;
      return true;
    case WBXML_STR_I:
      r.p++;
      if (!read_inline(r, &node->body))
        return false;
      break;
    case WBXML_OPAQUE:
      r.p++;
      if (!read_opaque(r, &node->body))
        return false;
      break;
    case WBXML_STR_T:
      r.p++;
      if (!read_strtable(r, &node->body))
        return false;
      break;
    default: {
      node_t *child = read_element(r);
      if (child == nullptr)
        return false;
      node_addchild(node, child);
      break;
    }
    }
  }
}

// Reads one element with everything inside it. Returns a node the caller owns, or null on
// malformed data, an unknown tag or too much nesting.
node_t *read_element(Reader &r)
{
  wsp_parseinfo_t *info = r.info;
  // Several switches in a row are accepted and the last one counts. Each needs its page byte,
  // hence the check for two remaining bytes.
  while (r.more() && *r.p == WBXML_SWITCH_PAGE) {
    if (r.end - r.p < 2)
      return nullptr;
    info->tagspace = r.p[1];
    r.p += 2;
  }
  // depth counts the elements already open. The root is read at 0, so 64 nested levels pass and
  // the 65th is refused before any memory is taken for it.
  if (!r.more() || info->depth >= MAX_DEPTH)
    return nullptr;
  int b = *r.p++;
  const char *name = wbxml_findtagname(info->table, info->tagspace, b & 0x3F);
  if (name == nullptr)
    return nullptr;
  node_t *node = node_create(name);
  info->depth++;
  // Attributes come before content in the data, so the two calls must stay in this order. A clear
  // flag bit skips its list, and a failure in the attributes keeps the content from being read.
  bool ok = ((b & 0x80) == 0 || read_attributes(r, node)) && ((b & 0x40) == 0 || read_content(r, node));
  info->depth--;
  if (!ok) {
    // Frees the children and attributes read so far as well; each level does this for its own node
    // as the failure travels up.
    node_free(node);
    return nullptr;
  }
  return node;
}

// Translates a header number into the identifier under which wbxml_findtable knows the table. The
// fallback text matches no table, so table_for goes on to the content type.
const char *publicid_name(int64_t id)
{
  switch (id) {
  case 5:
    return PUBLICID_SI;
  case 6:
    return PUBLICID_SL;
  case 11:
    return PUBLICID_PROV;
  default:
    return "unknown";
  }
}

/* ---- tree to XML ----------------------------------------------------------- */

/* Decoded text comes from outside: escape what would end an attribute or
 * start markup, and leave every other byte (UTF-8 included) as it is. */
void append_escaped(vbuf_t *out, const vbuf_t *text)
{
  for (uint32_t i = 0; i < text->len; i++) {
    switch (text->ptr[i]) {
    case '&':
      vbuf_append(out, "&amp;");
      break;
    case '<':
      vbuf_append(out, "&lt;");
      break;
    case '>':
      vbuf_append(out, "&gt;");
      break;
    // Quotes need escaping because dump_node puts attribute values in double quotes; an apostrophe
    // can stay as it is.
    case '"':
      vbuf_append(out, "&quot;");
      break;
    default:
      vbuf_appendbyte(out, text->ptr[i]);
    }
  }
}

// Writes one element and its subtree. Body text comes before the children, in the form
// read_content leaves it.
void dump_node(const node_t *node, vbuf_t *out)
{
  vbuf_append(out, "<");
  vbuf_appendbuf(out, &node->name);
  for (int i = 0; i < pbuf_size(node->attributes); i++) {
    const attribute_t *a = element_at<attribute_t>(node->attributes, i);
    vbuf_append(out, " ");
    vbuf_appendbuf(out, &a->name);
    vbuf_append(out, "=\"");
    append_escaped(out, &a->value);
    vbuf_append(out, "\"");
  }
  if (pbuf_size(node->children) == 0 && node->body.len == 0) {
    vbuf_append(out, "/>\n");
    return;
  }
  vbuf_append(out, ">");
  // Text follows the opening tag directly, so no line break is added in front of it. The break is
  // there for readability in elements that have no text.
  if (node->body.len > 0)
    append_escaped(out, &node->body);
  else
    vbuf_append(out, "\n");
  for (int i = 0; i < pbuf_size(node->children); i++)
    dump_node(element_at<node_t>(node->children, i), out);
  vbuf_append(out, "</");
  vbuf_appendbuf(out, &node->name);
  vbuf_append(out, ">\n");
}

} // namespace

/* ---- tables ------------------------------------------------------------ */

void wsp_init(void)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: enter\n", __func__);
  // A second call changes nothing. The tables have to exist before anything is parsed or compiled,
  // because every lookup goes through them.
  if (tables != nullptr)
    return;
  tables = pbuf_create((int)std::size(table_defs), 8, table_free);
  for (const TableDef &def : table_defs)
    pbuf_append(tables, table_create(def));
}

// Frees the tables and everything the lookups returned pointers to. Clearing the pointer lets
// wsp_init build them again.
void wsp_shutdown(void)
{
  pbuf_free(tables);
  tables = nullptr;
}

// The name is either a public identifier or a content type, and upper and lower case differ. The
// table returned still belongs to the global list.
const wbxml_table_t *wbxml_findtable(const char *name)
{
  if (name == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf_size(tables); i++) {
    const wbxml_table_t *t = element_at<wbxml_table_t>(tables, i);
    if (vbuf_strcmp(&t->name, name) == 0)
      return t;
  }
  return nullptr;
}

// tag must come without its two flag bits, as read_element passes it. The returned name belongs to
// the table; node_create is given it right away.
const char *wbxml_findtagname(const wbxml_table_t *table, int page, int tag)
{
  if (table == nullptr)
    return nullptr;
  int token = token_of(page, tag);
  for (int i = 0; i < pbuf_size(&table->tags); i++) {
    const wbxml_token_t *t = element_at<wbxml_token_t>(&table->tags, i);
    if (t->token == token)
      return t->name.ptr;
  }
  xlog(XF_GENERAL + XL_WARNING, "%s: couldn't find tag %02x in table %s\n", __func__, tag, table->name.ptr);
  return nullptr;
}

// Exact lookup for decoding. attribute_token is its counterpart for compiling, where name and
// value are known and the best token has to be chosen.
const wbxml_attribute_token_t *wbxml_findattrib(const wbxml_table_t *table, int page, int token)
{
  if (table == nullptr)
    return nullptr;
  int want = token_of(page, token);
  for (int i = 0; i < pbuf_size(&table->attributes); i++) {
    const wbxml_attribute_token_t *t = element_at<wbxml_attribute_token_t>(&table->attributes, i);
    if (t->token == want)
      return t;
  }
  xlog(XF_GENERAL + XL_WARNING, "%s: couldn't find attribute %02x in table %s\n", __func__, token,
       table->name.ptr);
  return nullptr;
}

// Unlike the two lookups above, this takes page and byte already packed with token_of.
const char *wbxml_findvalue(const wbxml_table_t *table, int token)
{
  if (table == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf_size(&table->values); i++) {
    const wbxml_token_t *t = element_at<wbxml_token_t>(&table->values, i);
    if (t->token == token)
      return t->name.ptr;
  }
  xlog(XF_GENERAL + XL_WARNING, "%s: couldn't find value %02x in table %s\n", __func__, token & 0xFF,
       table->name.ptr);
  return nullptr;
}

/* ---- content types ----------------------------------------------------- */

const char *wsp_contenttype_name(int number)
{
  switch (number) {
  case WSP_CT_APPL_SIC:
    return "application/vnd.wap.sic";
  case WSP_CT_APPL_SLC:
    return "application/vnd.wap.slc";
  case WSP_CT_APPL_WAP_WBXML:
    return "application/vnd.wap.connectivity-wbxml";
  case WSP_CT_APPL_MMS:
    return "application/vnd.wap.mms-message";
  // Any other number gets the wildcard. That name has no number of its own, so
  // wsp_contenttype_number returns -1 for it.
  default:
    return "*/*";
  }
}

int wsp_contenttype_number(const char *name)
{
  if (name == nullptr)
    return -1;
  static const int known[] = {WSP_CT_APPL_SIC, WSP_CT_APPL_SLC, WSP_CT_APPL_WAP_WBXML, WSP_CT_APPL_MMS};
  for (int number : known) {
    const char *canonical = wsp_contenttype_name(number);
    if (strcasecmp(name, canonical) == 0)
      return number;
    /* The same name with "vnc" for "vnd", as some senders spell it. */
    char misspelt[64];
    snprintf(misspelt, sizeof misspelt, "%s", canonical);
    // Index 3 counted from the slash is the d, so /vnd. turns into /vnc. in the copy.
    if (char *vnd = strstr(misspelt, "/vnd."))
      vnd[3] = 'c';
    if (strcasecmp(name, misspelt) == 0)
      return number;
  }
  return -1;
}

// Reads a content type and returns the bytes used, or -1. number becomes 0 for a type given as
// text, and text gets nothing for a numeric one. The output arguments are optional and are written
// on success only. 03 AE 81 EA gives number 46, parameters 81 EA and the result 4.
int wsp_read_contenttype(const unsigned char *p, const unsigned char *end, int *number, vbuf_t *text,
                         vbuf_t *params)
{
  if (p == nullptr || end == nullptr || p >= end)
    return -1;
  const unsigned char *start = p;
  int num = 0;
  vbuf_t name, rest;
  vbuf_init0(&name);
  vbuf_init0(&rest);
  // Reads a terminated name and moves p past it. limit lets the general form stop at its announced
  // end instead of the end of the data.
  auto read_text = [&](const unsigned char *limit) -> bool {
    const unsigned char *nul = static_cast<const unsigned char *>(memchr(p, 0, (size_t)(limit - p)));
    if (nul == nullptr)
      return false;
    vbuf_append2(&name, p, (int)(nul - p));
    p = nul + 1;
    return true;
  };
  bool ok = true;
  if (*p >= 0x80) {
    num = *p++ & 0x7F; /* short integer */
  } else if (*p >= 32 || *p == 0) {
    ok = read_text(end); /* a text type without parameters */
  } else {
    /* General form: value length, media type, parameters. */
    int64_t len;
    // Up to 30 the byte is the length itself; 31 announces a variable-length number, mirroring
    // wap_encode_value_length.
    if (*p <= 30) {
      len = *p++;
    } else {
      p++;
      len = wap_decode_varint(&p, end);
    }
    // At least one byte is required because the media type's first byte is read next. A failed
    // length of -1 is caught here too.
    if (len < 1 || len > end - p) {
      ok = false;
    } else {
      const unsigned char *vend = p + len;
      if (*p >= 0x80) {
        num = *p++ & 0x7F;
      } else if (*p >= 32 || *p == 0) {
        ok = read_text(vend);
      } else if (*p <= 4 && *p < vend - p) {
        /* a long integer of up to four bytes */
        int n = *p++;
        uint32_t v = 0;
        for (int i = 0; i < n; i++)
          v = v << 8 | *p++;
        ok = v <= INT32_MAX;
        num = (int)v;
      } else {
        ok = false;
      }
      if (ok) {
        // Whatever the media type did not use is kept undecoded as parameters; wsp_compile can
        // write such bytes back as they are.
        vbuf_append2(&rest, p, (int)(vend - p));
        p = vend;
      }
    }
  }
  if (ok) {
    if (number != nullptr)
      *number = num;
    if (text != nullptr)
      vbuf_appendbuf(text, &name);
    if (params != nullptr)
      vbuf_appendbuf(params, &rest);
  }
  vbuf_freeptr(&name);
  vbuf_freeptr(&rest);
  return ok ? (int)(p - start) : -1;
}

/* ---- records ------------------------------------------------------------- */

wsp_t *wsp_create(void)
{
  // Zeroed memory leaves the tree null and the content type number 0, which means a type given as
  // text. The caller releases the record with wsp_free.
  wsp_t *wsp = static_cast<wsp_t *>(kjo_calloc(1, sizeof *wsp));
  vbuf_init0(&wsp->contenttype);
  vbuf_init0(&wsp->contenttype_params);
  vbuf_init0(&wsp->headers);
  vbuf_init0(&wsp->publicid);
  vbuf_init0(&wsp->mackey);
  return wsp;
}

void wsp_free(wsp_t *wsp)
{
  if (wsp == nullptr)
    return;
  vbuf_freeptr(&wsp->contenttype);
  vbuf_freeptr(&wsp->contenttype_params);
  vbuf_freeptr(&wsp->headers);
  vbuf_freeptr(&wsp->publicid);
  vbuf_freeptr(&wsp->mackey);
  node_free(wsp->tree);
  kjo_free(wsp);
}

// Frees a node and its whole subtree, through the destructors given when the lists were created. A
// child that sits in a list must not be freed separately.
void node_free(node_t *node)
{
  if (node == nullptr)
    return;
  vbuf_freeptr(&node->name);
  vbuf_freeptr(&node->body);
  pbuf_free(node->attributes);
  pbuf_free(node->children);
  kjo_free(node);
}

/* ---- XML in ---------------------------------------------------------------- */

wsp_t *wsp_parsexml(const vbuf_t *text)
{
  if (text == nullptr || text->len == 0)
    return nullptr;
  xmlParserCtxt *ctxt = xmlNewParserCtxt();
  if (ctxt == nullptr)
    return nullptr;
  /* No XML_PARSE_NOENT, DTDLOAD or HUGE: entities stay references and the
   * library's expansion limits hold; NONET keeps it off the network. */
  xmlDoc *doc = xmlCtxtReadMemory(ctxt, text->ptr, (int)text->len, nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) {
    // The message belongs to the parser context, so it has to be logged before the context is
    // freed. libxml2 ends its messages with a line break, hence none in the format and one in the
    // fallback.
    const char *why = ctxt->lastError.message != nullptr ? ctxt->lastError.message : "unknown error\n";
    xlog(XF_GENERAL + XL_DEBUG, "%s: not well-formed XML at line %d: %s", __func__, ctxt->lastError.line, why);
    xmlFreeParserCtxt(ctxt);
    return nullptr;
  }
  // The document does not depend on the context any more and is freed on its own.
  xmlFreeParserCtxt(ctxt);
  if (const xmlChar *name = external_entity(doc)) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: refusing the external entity %s\n", __func__, xml_text(name));
    xmlFreeDoc(doc);
    return nullptr;
  }
  xmlNode *root = xmlDocGetRootElement(doc);
  if (root == nullptr) {
    xmlFreeDoc(doc);
    return nullptr;
  }

  wsp_t *wsp = wsp_create();
  wsp->pdutype = WSP_PDU_PUSH;
  // libxml2 keeps the public identifier in ExternalID. An unknown one is still recorded, with the
  // wildcard as content type, so the fallback below no longer applies.
  if (doc->intSubset != nullptr && doc->intSubset->ExternalID != nullptr && doc->intSubset->ExternalID[0] != 0) {
    const char *publicid = xml_text(doc->intSubset->ExternalID);
    vbuf_append(&wsp->publicid, publicid);
    wsp->wellknown_contenttype = contenttype_of_publicid(publicid);
    vbuf_append(&wsp->contenttype, wsp_contenttype_name(wsp->wellknown_contenttype));
    xlog(XF_GENERAL + XL_DEBUG2, "%s: DTD indicated content-type %s\n", __func__, wsp->contenttype.ptr);
  }
  if (wsp->contenttype.len == 0 && strcmp(xml_text(root->name), "characteristics-list") == 0) {
    vbuf_append(&wsp->contenttype, CT_BROWSER_SETTINGS);
    // Marks a type given as text that wsp_compile must write in the general form with a length in
    // front.
    wsp->wellknown_contenttype = 1;
  }
  // The tree holds copies of names and values, so the XML document can be freed right after.
  wsp->tree = tree_from_xml(doc, root);
  xmlFreeDoc(doc);
  return wsp;
}

/* ---- WBXML and the PDU out ------------------------------------------------ */

int wbxml_compile(wsp_t *wsp, vbuf_t *out)
{
  if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
    return -1;
  // Zeroing puts both code pages at 0, the state in which wbxml_parse starts reading.
  wsp_parseinfo_t info = {};
  info.wsp = wsp;
  info.table = table_for(wsp);
  if (info.table == nullptr)
    return -1;
  // The body is built apart so that nothing reaches out on failure. It stays empty when the root
  // element is not in the table, which counts as an error.
  vbuf_t body;
  vbuf_init0(&body);
  compile_node(&info, wsp->tree, &body);
  if (body.len == 0) {
    vbuf_freeptr(&body);
    return -1;
  }
  appendbyte(out, wbxml_version_for(wsp->wellknown_contenttype));
  // A token set in the record takes precedence over the table's number.
  appendbyte(out, wsp->publicid_token != 0 ? wsp->publicid_token : info.table->publicid);
  appendbyte(out, WBXML_CHARSET_UTF8);
  appendbyte(out, 0); /* empty string table */
  vbuf_appendbuf(out, &body);
  vbuf_freeptr(&body);
  return 0;
}

int wsp_compile(wsp_t *wsp, vbuf_t *out)
{
  if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
    return -1;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: tree-top is `%s', contenttype %d = `%s' using publicid %s\n", __func__,
       vbuf_notnull(&wsp->tree->name), wsp->wellknown_contenttype, vbuf_notnull(&wsp->contenttype),
       vbuf_notnull(&wsp->publicid));
  // Compiled before anything else because the MAC below is computed over these exact bytes, and
  // out must stay untouched if this step fails.
  vbuf_t wbxml;
  vbuf_init0(&wbxml);
  if (wbxml_compile(wsp, &wbxml) != 0) {
    vbuf_freeptr(&wbxml);
    return -1;
  }

  if (wsp->wellknown_contenttype == WSP_CT_APPL_WAP_WBXML) {
    const char *key = wsp->mackey.len > 0 ? wsp->mackey.ptr : WSP_DEFAULT_MACKEY;
    int keylen = wsp->mackey.len > 0 ? (int)wsp->mackey.len : (int)strlen(WSP_DEFAULT_MACKEY);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int maclen = 0;
    // Covers the WBXML document with its header, but not the PDU header or the content type in
    // front of it.
    HMAC(EVP_sha1(), key, keylen, reinterpret_cast<const unsigned char *>(wbxml.ptr), wbxml.len, mac, &maclen);
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    hex_encode2(hex, mac, (int)maclen);
    appendbyte(&wsp->contenttype_params, 0x91); /* SEC */
    appendbyte(&wsp->contenttype_params, 0x81); /* USERPIN */
    appendbyte(&wsp->contenttype_params, 0x92); /* MAC */
    // Written as text with its terminator. SHA-1 gives 20 bytes, so 40 hex digits and the zero
    // make 41, and 44 with the three bytes above. With a one-byte type the length is 45, which is
    // over 30 and is written as 1F 2D.
    vbuf_append2(&wsp->contenttype_params, hex, (int)strlen(hex) + 1);
    xlog(XF_GENERAL + XL_DEBUG, "%s: Got %d bytes mac %s\n", __func__, (int)wbxml.len, hex);
  }

  /* Content type and headers are built first: their length goes in front
   * as a uintvar, which takes two bytes from 128 on. */
  int number = wsp->wellknown_contenttype;
  // With these numbers the type is sent as its name including the terminating zero, the form
  // read_text in wsp_read_contenttype expects.
  bool textual = number == 0 || number == 1;
  vbuf_t type;
  vbuf_init0(&type);
  if (textual)
    vbuf_append2(&type, vbuf_notnull(&wsp->contenttype), (int)strlen(vbuf_notnull(&wsp->contenttype)) + 1);
  else if (number >= 128)
    wap_encode_long_integer(&type, (unsigned long)number);
  else
    wap_encode_short_integer(&type, number);
  vbuf_t header;
  vbuf_init0(&header);
  // Parameters need the length in front so that a reader knows where they end. A number above 127
  // needs it as well: it is written as a long integer, which wsp_read_contenttype recognises only
  // inside the general form.
  if (wsp->contenttype_params.len > 0 || number > 127 || number == 1) {
    wap_encode_value_length(&header, type.len + wsp->contenttype_params.len);
    vbuf_appendbuf(&header, &type);
    vbuf_appendbuf(&header, &wsp->contenttype_params);
  } else {
    vbuf_appendbuf(&header, &type);
  }
  vbuf_freeptr(&type);
  vbuf_appendbuf(&header, &wsp->headers);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: Adding %d bytes of headers\n", __func__, (int)wsp->headers.len);

  appendbyte(out, wsp->transactionid);
  appendbyte(out, WSP_PDU_PUSH);
  // Counts the content type with its parameters and the headers, not the WBXML after them.
  // wsp_parse uses it to find where the document begins.
  wap_encode_uintvar_integer(out, header.len);
  vbuf_appendbuf(out, &header);
  vbuf_appendbuf(out, &wbxml);
  vbuf_freeptr(&header);
  vbuf_freeptr(&wbxml);
  return 0;
}

/* ---- PDU and WBXML in ------------------------------------------------------ */

int wbxml_parse(wsp_parseinfo_t *info, const unsigned char *data, int len, int *result)
{
  // Preset to failure, so that every early exit leaves the right value; result is optional and
  // mirrors the return value.
  if (result != nullptr)
    *result = -1;
  // Version, public identifier, character set and string table length take at least four bytes, so
  // a document with a root element needs more than that.
  if (info == nullptr || info->wsp == nullptr || data == nullptr || len <= 4)
    return -1;
  Reader r{info, data, data, data + len};
  wsp_t *wsp = info->wsp;
  // The caller must have initialised this buffer beforehand and frees it afterwards, whether
  // parsing succeeds or not.
  vbuf_init(&info->stringtable);
  node_t *root = nullptr;
  // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
  // variable into its scope.
  int64_t id, charset, tablelen, index = -1;

  r.p++; /* version */
  if ((id = read_uintvar(r)) < 0)
    goto fail;
  // A public identifier of 0 means that the name is in the string table, and its offset follows
  // here. The table itself comes later in the header, so the offset is kept until then.
  if (id == 0 && (index = read_uintvar(r)) < 0)
    goto fail;
  if ((charset = read_uintvar(r)) < 0)
    goto fail;
  info->charset = wsp->charset = (int)charset;
  if ((tablelen = read_uintvar(r)) < 0 || tablelen > r.end - r.p)
    goto fail;
  // A copy is kept because elements and attributes refer back to it while the body is read.
  vbuf_append2(&info->stringtable, r.p, (int)tablelen);
  r.p += tablelen;
  if (id == 0) {
    vbuf_t name;
    vbuf_init0(&name);
    if (index >= (int64_t)info->stringtable.len) {
      vbuf_freeptr(&name);
      goto fail;
    }
    const char *s = info->stringtable.ptr + index;
    size_t left = info->stringtable.len - (size_t)index;
    const char *nul = static_cast<const char *>(memchr(s, 0, left));
    vbuf_append2(&name, s, nul != nullptr ? (int)(nul - s) : (int)left);
    // Replaces any identifier already in the record, so the document's own statement decides which
    // table is used. For the number 1 neither branch runs and the content type decides.
    vbuf_init(&wsp->publicid);
    vbuf_appendbuf(&wsp->publicid, &name);
    vbuf_freeptr(&name);
  } else if (id >= 2) {
    vbuf_init(&wsp->publicid);
    vbuf_append(&wsp->publicid, publicid_name(id));
  }
  info->table = table_for(wsp);
  if (info->table == nullptr)
    goto fail;
  info->tagspace = info->attribspace = 0;
  info->depth = 0;
  // The body has to start with an element, possibly after page switches. Bytes behind the root
  // element are not looked at.
  root = read_element(r);
  if (root == nullptr)
    goto fail;
  // The old tree is replaced only now that the new one is complete, so a failed parse leaves the
  // record's tree as it was. Character set and public identifier may have changed by then.
  node_free(wsp->tree);
  wsp->tree = root;
  if (result != nullptr)
    *result = 0;
  return 0;

fail:
  // root is null on every way here and the other data belongs to the caller, so there is nothing
  // to free.
  xlog(XF_GENERAL + XL_DEBUG2, "%s: fail at %d\n", __func__, r.pos());
  return -1;
}

wsp_t *wsp_parse(const vbuf_t *pdu)
{
  if (pdu == nullptr || pdu->len < 2)
    return nullptr;
  const unsigned char *data = reinterpret_cast<const unsigned char *>(pdu->ptr);
  const unsigned char *end = data + pdu->len;
  // Skips the transaction id and the PDU type, which the length check above guarantees to be
  // there.
  const unsigned char *p = data + 2;
  wsp_t *wsp = wsp_create();
  wsp->transactionid = data[0];
  wsp->pdutype = data[1];
  // Declared without a value here since the jumps to fail further down may not cross an
  // initialisation.
  int64_t hlen;
  int n;
  const unsigned char *hend;
  wsp_parseinfo_t info = {};
  if (wsp->pdutype != WSP_PDU_PUSH)
    goto fail;
  hlen = wap_decode_varint(&p, end);
  // The header length is tested against the remaining data before hend is formed, so hend never
  // lies beyond end.
  if (hlen < 0 || hlen > end - p)
    goto fail;
  hend = p + hlen;
  n = wsp_read_contenttype(p, hend, &wsp->wellknown_contenttype, &wsp->contenttype, &wsp->contenttype_params);
  if (n < 0)
    goto fail;
  // For a numeric type the name is filled in, so that the record carries a readable content type
  // as one from wsp_parsexml does.
  if (wsp->contenttype.len == 0)
    vbuf_append(&wsp->contenttype, wsp_contenttype_name(wsp->wellknown_contenttype));
  p += n;
  // What is left between the content type and hend is kept undecoded; wsp_compile writes such
  // headers back unchanged.
  vbuf_append2(&wsp->headers, p, (int)(hend - p));
  p = hend;

  info.wsp = wsp;
  vbuf_init0(&info.stringtable);
  if (wbxml_parse(&info, p, (int)(end - p), nullptr) != 0) {
    // The string table is needed only while parsing and belongs to this function, so both outcomes
    // release it before info goes out of scope.
    vbuf_freeptr(&info.stringtable);
    goto fail;
  }
  vbuf_freeptr(&info.stringtable);
  return wsp;

fail:
  xlog(XF_GENERAL + XL_DEBUG2, "%s: fail at %d\n", __func__, (int)(p - data));
  // Releases whatever had been filled in so far; wsp_create set every buffer up, so this works
  // from any of the jumps.
  wsp_free(wsp);
  return nullptr;
}

/* ---- XML out --------------------------------------------------------------- */

void wsp_dump(const wsp_t *wsp, vbuf_t *out)
{
  if (wsp == nullptr || out == nullptr || wsp->tree == nullptr)
    return;
  // The root element's name is used twice: as the document type's name and as the file name in the
  // DTD address.
  const vbuf_t *root = &wsp->tree->name;
  vbuf_append(out, "<?xml version=\"1.0\"?>\n<!DOCTYPE ");
  vbuf_appendbuf(out, root);
  vbuf_append(out, " PUBLIC \"");
  vbuf_appendbuf(out, &wsp->publicid);
  vbuf_append(out, "\"\n \"http://www.wapforum.org/DTD/");
  vbuf_appendbuf(out, root);
  vbuf_append(out, ".dtd\">\n");
  dump_node(wsp->tree, out);
}
