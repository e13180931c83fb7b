/*
 * http_build.cpp - one HTTP request per queue entry for outgoing HTTP
 * connectors: the own-protocol keywords (DEFAULT), MOBILEWAY, SWAPCOM, the
 * URL templates of DYNAMIC and the HLR subprotocols, and JSON bodies.
 *
 * A request is built completely before anything is written; a build
 * failure (the entry cannot be unpacked, its addresses are refused) is the
 * result and nothing goes out. Values are encoded for where they land:
 * URL-encoded in queries and form bodies, JSON-escaped once in JSON
 * bodies. Passwords reach no log line: the final URL and the PDU log of
 * the request are masked.
 */
#include "http_build.h"
#include "http_pdulog.h"
#include "http_text.h"
#include "connector.h"
#include "queuetype.h"
#include "recode.h"
#include "scoped.h"
#include "xlog.h"
#include "xstring.h"
#include "yrpserver.h"

#include <strings.h>

#include <climits>
#include <string>

namespace {

// Shared by the fields that write their own name and value, such as hex fields, integers and
// options, so that all of them end with the same separator.
void append_sep(vbuf_t *out, const char *sep, int seplen)
{
  vbuf_append2(out, sep, seplen);
}

// The name is copied as it stands and must already end in its equals sign; only the value is
// URL-encoded. With "ID=", the value a&b and the separator &, the result is ID=a%26b& and the
// ampersand of the value cannot start a new parameter.
void append_param(vbuf_t *out, const char *name, const char *value, int len, const char *sep, int seplen)
{
  vbuf_append(out, name);
  vbuf_appendurldata2(out, value, len);
  append_sep(out, sep, seplen);
}

/* Drops one trailing separator. */
void drop_sep(vbuf_t *out, int seplen)
{
  // Only the length is checked, not the bytes, so the last thing written must have been a
  // separator. A buffer shorter than the separator is left alone.
  if (vbuf_length(out) >= seplen && seplen > 0)
    vbuf_truncateat(out, vbuf_tostring(out) + vbuf_length(out) - seplen);
}

// What write_option needs besides the option itself, handed over through its untyped argument.
struct OptionWriter {
  vbuf_t *out;
  const char *sep;
  int seplen;
};

// Writes one option as name, value and separator. A null or deleted option, or one with a key
// below 1, writes nothing at all, so no stray separator is left behind.
void write_option(yrp_option_t *o, void *arg)
{
  auto *w = static_cast<OptionWriter *>(arg);
  if (o == nullptr || o->key < 1 || yrp_option_isdeleted(o))
    return;
  int len = 0;
  const char *value = yrp_option_get2(o, &len);
  // An option without a value still goes out as its name and an equals sign; the JSON writer
  // leaves such a member out.
  if (value == nullptr)
    value = "";
  if (o->key == YRP_KEY_CUSTOM_OPTION) {
    // One length octet, the name, then the value: the name is encoded as
    // well, so that no name can add parameters of its own.
    int namelen = len > 0 ? (unsigned char)value[0] : 0;
    // The length octet may claim more than is stored, so it is cut to the bytes that follow it.
    // The bytes 02 61 62 63 give ab=c; with 09 in front, the name takes all three remaining bytes
    // and the value is empty. An empty option gets length 0 for both parts instead of a negative
    // one.
    if (namelen > len - 1)
      namelen = len > 0 ? len - 1 : 0;
    const char *name = value + (len > 0 ? 1 : 0);
    vbuf_appendurldata2(w->out, name, namelen);
    vbuf_append(w->out, "=");
    vbuf_appendurldata2(w->out, name + namelen, len > 0 ? len - 1 - namelen : 0);
  } else {
    // The lookup comes before the first write, so that a key without a keyword leaves no half
    // parameter in the output.
    const char *keyword = yrp_getkeyword(o->key);
    if (keyword == nullptr)
      return;
    vbuf_append(w->out, keyword);
    vbuf_append(w->out, "=");
    vbuf_appendurldata2(w->out, value, len);
  }
  append_sep(w->out, w->sep, w->seplen);
}

// The prefix is a pointer to the caller's own pointer: options continue the comma state of the
// object that http_build_json is writing.
struct JsonOptionWriter {
  vbuf_t *out;
  const char **prefix;
};

// JSON counterpart of write_option, with the same options skipped. An option with an empty value
// adds no member, because vbuf_append_json_string drops it.
void write_json_option(yrp_option_t *o, void *arg)
{
  auto *w = static_cast<JsonOptionWriter *>(arg);
  if (o == nullptr || o->key < 1 || yrp_option_isdeleted(o))
    return;
  const char *keyword = yrp_getkeyword(o->key);
  if (keyword == nullptr)
    return;
  // Option names become lower case like the fixed members of the object. The cast to unsigned char
  // is needed because tolower is undefined for negative char values.
  std::string lower = keyword;
  for (char &ch : lower)
    ch = (char)tolower((unsigned char)ch);
  int len = 0;
  const char *value = yrp_option_get2(o, &len);
  vbuf_append_json_string(w->out, w->prefix, lower.c_str(), value, len);
}

// An empty setting is returned as null, so callers have a single test for "not configured".
const char *connector_user(connectorchild_t *cc, int key)
{
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const char *v = connector_option_get(c, key);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

/* The instance's snapshot of USERNAME and PASSWORD, or the connector's. */
void credentials_of(connectorchild_t *cc, connectorinfo_t *info)
{
  // Both values are appended, so the caller must have initialised the two buffers and also frees
  // them.
  vbuf_append(&info->username, xgetnotnull(connector_user(cc, YRP_KEY_USERNAME)));
  vbuf_append(&info->password, xgetnotnull(connector_user(cc, YRP_KEY_PASSWORD)));
}

/* Unpacks the entry: 0, or the unpack status. */
int unpack(connectorthread_t *ct, QE *qe, message_t *m)
{
  int status = 0;
  // A failure that reports no status of its own becomes 5; returning its 0 would make the callers
  // treat the entry as unpacked and send it.
  if (qe_unpack(ct, qe, m, &status) != 0)
    return status != 0 ? status : 5;
  return 0;
}

/* True when the connector's text goes out already escaped for JSON. */
bool escaped_for_json(const connector_t *c, int charcode)
{
  if (c == nullptr || charcode != CHARCODE_UTF8)
    return false;
  // Only a connector that lists the JSON-escaped form without plain UTF-8 counts as escaped. If it
  // lists both, the text is taken as plain and escaped in http_build_json; a wrong answer here
  // would escape the text twice or not at all.
  const int enc = c->supported_output_encodings;
  return (enc & YRP_ENCODING_UTF8_JSON) != 0 && (enc & YRP_ENCODING_UTF8) == 0;
}

// Called once the URL and body of the request are final and before anything is sent. Headers taken
// from the entry are added later, in http_send, and are not yet in the request at this point.
void log_request(connectorchild_t *cc, http_request_t *request)
{
  http_pdudump(cc, request, 0, 0);
}

} // namespace

// Answers 1 only for a null URL, that is, when the request goes to the connector's own address.
// http_gendata_yrp_all, http_gendata_swapcom, http_gendata_json and auth_basic ask it before they
// use the connector's name and password, so a change here affects all of them.
extern "C" int http_url_gets_credentials(const connector_t *c, const url_t *url)
{
  (void)c;
  // An entry's own URL came with the message, whoever submitted it: its
  // path, and so what answers there, is the submitter's choice even on
  // the connector's own host and port.
  return url == nullptr ? 1 : 0;
}

namespace {

} // namespace

extern "C" {

/* ---- keywords ---- */

void http_appendnondefault(vbuf_t *out, const char *keyword, int value, const char *sep, int seplen, int dflt)
{
  // INT_MIN stands for "not set" and is dropped whatever the default is. The default decides
  // whether 0 is a real value: with -1, a port of 0 is written; with 0, it is left out.
  if (out == nullptr || value == dflt || value == INT_MIN)
    return;
  vbuf_append(out, keyword);
  vbuf_append(out, "=");
  vbuf_appendint(out, value);
  append_sep(out, sep, seplen);
}

// Writes an unpacked message as one parameter string. Each field but the last ends with the
// separator and MESSAGE comes last without one, so the result can be used as a form body or put
// behind a query separator unchanged. Null output or message writes nothing and still returns 0.
int http_gendata_yrp(vbuf_t *out, const char *sep, int seplen, const connectorinfo_t *info, const message_t *m)
{
  if (out == nullptr || m == nullptr)
    return 0;
  // A null info or empty buffers mean that no credentials are written; this is how
  // http_gendata_yrp_all withholds them.
  if (info != nullptr && vbuf_length(&info->username) > 0)
    append_param(out, "USERNAME=", vbuf_tostring(&info->username), vbuf_length(&info->username), sep, seplen);
  if (info != nullptr && vbuf_length(&info->password) > 0)
    append_param(out, "PASSWORD=", vbuf_tostring(&info->password), vbuf_length(&info->password), sep, seplen);
  // ID is written even when it is empty, unlike the addresses below.
  append_param(out, "ID=", xgetnotnull(m->id), (int)strlen(xgetnotnull(m->id)), sep, seplen);
  if (vbuf_length(&m->sourceaddr) > 0)
    append_param(out, "SOURCEADDR=", vbuf_tostring(&m->sourceaddr), vbuf_length(&m->sourceaddr), sep, seplen);
  if (vbuf_length(&m->destaddr) > 0)
    append_param(out, "DESTADDR=", vbuf_tostring(&m->destaddr), vbuf_length(&m->destaddr), sep, seplen);
  // For the address types and plans 0 is a value of its own, so only -1 is left out.
  http_appendnondefault(out, "SOURCEADDRTON", m->sourceaddr_ton, sep, seplen, -1);
  http_appendnondefault(out, "SOURCEADDRNPI", m->sourceaddr_npi, sep, seplen, -1);
  http_appendnondefault(out, "DESTADDRTON", m->destaddr_ton, sep, seplen, -1);
  http_appendnondefault(out, "DESTADDRNPI", m->destaddr_npi, sep, seplen, -1);
  http_appendnondefault(out, "DLR", m->dlr, sep, seplen, 0);
  http_appendnondefault(out, "PROTOCOLID", m->protocolid, sep, seplen, 0);
  http_appendnondefault(out, "VP", m->vp, sep, seplen, 0);
  // A deletion time of 0 is no deletion time.
  http_appendnondefault(out, "DELTIME", m->deltime > 0 ? (int)m->deltime : INT_MIN, sep, seplen, -1);
  http_appendnondefault(out, "MSGCLASS", m->msgclass, sep, seplen, -1);
  http_appendnondefault(out, "DCS", m->dcs, sep, seplen, 0);
  http_appendnondefault(out, "SOURCEPORT", m->sourceport, sep, seplen, -1);
  http_appendnondefault(out, "DESTPORT", m->destport, sep, seplen, -1);
  http_appendnondefault(out, "CONCATSMSREF", m->concatsmsref, sep, seplen, -1);
  http_appendnondefault(out, "CONCATSMSSEQ", m->concatsmsseq, sep, seplen, -1);
  http_appendnondefault(out, "CONCATSMSMAX", m->concatsmsmax, sep, seplen, -1);
  // Other message types send no MSGTYPE. A STATUS of 0 is left out here, while the JSON body
  // always states it for a report.
  if (m->messagetype == YRP_MSGTYPE_DLR) {
    vbuf_append(out, "MSGTYPE=5");
    append_sep(out, sep, seplen);
    if (vbuf_length(&m->messageid_in) > 0)
      append_param(out, "DLRID=", vbuf_tostring(&m->messageid_in), vbuf_length(&m->messageid_in), sep, seplen);
    http_appendnondefault(out, "STATUS", (int)m->status, sep, seplen, 0);
  }
  OptionWriter w{out, sep, seplen};
  for (int i = 0; i < m->oh.noptions; i++)
    write_option(m->oh.options[i], &w);
  http_appendnondefault(out, "CHARCODE", m->charcode, sep, seplen, 0);
  // Hex digits need no URL-encoding, so the header is appended directly.
  if (vbuf_length(&m->udh) > 0) {
    vbuf_append(out, "UDH=");
    vbuf_appendhex2(out, vbuf_tostring(&m->udh), vbuf_length(&m->udh));
    append_sep(out, sep, seplen);
  }
  vbuf_append(out, "MESSAGE=");
  // Binary and UCS2 text goes out as hex pairs, so the bytes 01 20 become 0120; other text is
  // URL-encoded. The parameter is present even for an empty message.
  if (m->charcode == CHARCODE_8BIT || m->charcode == CHARCODE_UCS2)
    vbuf_appendhex2(out, vbuf_notnull(&m->message), vbuf_length(&m->message));
  else
    vbuf_appendurldata2(out, vbuf_notnull(&m->message), vbuf_length(&m->message));
  return 0;
}

// Makes the path ready for another parameter: /send becomes /send?, /send?a=1 becomes /send?a=1&,
// and a path that already ends in ? or & stays as it is.
void http_append_query_separator(vbuf_t *path)
{
  const char *s = vbuf_notnull(path);
  const int len = vbuf_length(path);
  if (strchr(s, '?') == nullptr)
    vbuf_append(path, "?");
  else if (len > 0 && s[len - 1] != '?' && s[len - 1] != '&')
    vbuf_append(path, "&");
}

// Builds the default request. The result is 0, the unpack status, or 5 for a null request or
// thread; method, URL and body are touched only after the entry was unpacked. The entry itself is
// not checked here, http_send does that.
int http_gendata_yrp_all(int smscop, http_request_t *request, connectorthread_t *ct, QE *qe)
{
  if (request == nullptr || ct == nullptr)
    return 5;
  connectorchild_t *cc = ct->cc;
  message_t *m = message_create();
  int rc = unpack(ct, qe, m);
  if (rc == 0) {
    // Both buffers are initialised before the decision about credentials, so they can be read as
    // empty and freed in either case.
    connectorinfo_t info{};
    vbuf_init0(&info.username);
    vbuf_init0(&info.password);
    if (http_url_gets_credentials(cc->connector, qe->url))
      credentials_of(cc, &info);
    stack_vbuf<1024> params;
    http_gendata_yrp(params, "&", 1, &info, m);
    vbuf_freeptr(&info.username);
    vbuf_freeptr(&info.password);
    // The same encoded string serves both ways: SEND2 and SEND3 put it into a form body, any other
    // operation into the query. The configured URL may already have a query, hence the separator
    // helper on the GET side.
    if (smscop == YRP_SMSCOP_SEND2 || smscop == YRP_SMSCOP_SEND3) {
      request->nmethod = HTTP_METHOD_POST;
      request->request_contenttype = HTTP_CONTENTTYPE_FORMURLENCODED;
      vbuf_init(request->data);
      vbuf_appendbuf(request->data, params);
    } else {
      request->nmethod = HTTP_METHOD_GET;
      http_append_query_separator(&request->url);
      vbuf_appendbuf(&request->url, params);
    }
    log_request(cc, request);
  }
  // Reached with and without a successful unpack, so the message is released on both paths.
  message_free(m);
  return rc;
}

/* ---- MOBILEWAY and SWAPCOM ---- */

void http_build_mobileway(vbuf_t *body, const char *id, const vbuf_t *dest, const vbuf_t *text, int msgclass, int vp)
{
  // The body is made of lines, with an empty line closing each section. An empty destination or
  // text drops its whole section including the heading.
  vbuf_append(body, "Version=2.0\nSubject=");
  vbuf_append(body, xgetnotnull(id));
  vbuf_append(body, "\n\n");
  if (dest != nullptr && vbuf_length(dest) > 0) {
    vbuf_append(body, "[MSISDN]\nList=");
    vbuf_appendbuf(body, dest);
    vbuf_append(body, "\n\n");
  }
  if (text != nullptr && vbuf_length(text) > 0) {
    vbuf_append(body, "[MESSAGE]\nText=");
    vbuf_appendbuf(body, text);
    vbuf_append(body, "\n\n");
  }
  // Class 0 is a real class; a negative value means none.
  if (msgclass >= 0) {
    vbuf_append(body, "Class=");
    vbuf_appendint(body, msgclass);
    vbuf_append(body, "\n");
  }
  if (vp > 0) {
    vbuf_append(body, "ValidityPeriod=");
    // Whole minutes, with the remainder dropped: a period of 150 is written as 2m.
    vbuf_appendint(body, vp / 60);
    vbuf_append(body, "m\n");
  }
}

// Reads its values straight from the entry's options and does not unpack a message. The
// destination is the one http_send got from connector_getaddresses.
void http_gendata_mobileway(vbuf_t *body, connectorchild_t *cc, QE *qe, const vbuf_t *dest)
{
  if (body == nullptr || qe == nullptr)
    return;
  stack_vbuf<256> text;
  int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
  // The body has no field for a character code, so the code of the converted text is not asked
  // for; SWAPCOM needs it for its flags.
  connector_formatmessage_out(cc, qe, charcode, nullptr, text);
  int msgclass = qe_option_getint(qe, YRP_KEY_MSGCLASS, INT_MIN);
  // The "not set" mark of the option becomes -1, which the builder tests as "no class".
  http_build_mobileway(body, qe_id_s(qe), dest, text, msgclass == INT_MIN ? -1 : msgclass,
                       qe_option_getint(qe, YRP_KEY_VP, 0));
}

// Writes a bare query without a leading question mark. Null or empty credentials and addresses
// leave out their parameter; Flags is written in every case.
void http_build_swapcom(vbuf_t *query, const char *username, const char *password_name, const char *password,
                        const vbuf_t *source, const vbuf_t *dest, int msgclass, int charcode, const vbuf_t *udh,
                        const vbuf_t *text)
{
  if (username != nullptr && *username != '\0')
    append_param(query, "UserName=", username, (int)strlen(username), "&", 1);
  if (password != nullptr && *password != '\0') {
    // The name of the password parameter can be configured, so it is encoded as well. Its equals
    // sign is then passed as the name part of append_param.
    vbuf_appendurldata(query, password_name != nullptr && *password_name != '\0' ? password_name : "Password");
    append_param(query, "=", password, (int)strlen(password), "&", 1);
  }
  if (dest != nullptr && vbuf_length(dest) > 0)
    append_param(query, "DA=", vbuf_tostring(dest), vbuf_length(dest), "&", 1);
  if (source != nullptr && vbuf_length(source) > 0)
    append_param(query, "SOA=", vbuf_tostring(source), vbuf_length(source), "&", 1);
  const bool has_udh = udh != nullptr && vbuf_length(udh) > 0;
  // The class is shifted by three bits, masked to two bits and marked with 4, so that class 0
  // gives 4 and differs from no class, which gives 0. Class 1 gives 12 and class 2 gives 20.
  int flags = msgclass < 0 ? 0 : (((msgclass * 8) & 0x18) | 4);
  // The flags are combined and written in decimal: class 1 with UCS2 text is 12 | 0x4000, sent as
  // 16396.
  if (charcode == CHARCODE_UCS2)
    flags |= 0x4000;
  // A header sets these bits even when the text itself is not binary.
  if (charcode == CHARCODE_8BIT || has_udh)
    flags |= 0x11000;
  vbuf_append(query, "Flags=");
  vbuf_appendint(query, flags);
  vbuf_append(query, "&");
  if (has_udh) {
    vbuf_append(query, "UDH=");
    vbuf_appendhex2(query, vbuf_tostring(udh), vbuf_length(udh));
    vbuf_append(query, "&");
  }
  // Null means the entry has no message and drops Content; an empty text still writes an empty
  // Content.
  if (text != nullptr) {
    vbuf_append(query, "Content=");
    // Only binary text is hex here. UCS2 bytes are URL-encoded, unlike in http_gendata_yrp.
    if (charcode == CHARCODE_8BIT)
      vbuf_appendhex2(query, vbuf_notnull(text), vbuf_length(text));
    else
      vbuf_appendurldata2(query, vbuf_notnull(text), vbuf_length(text));
    vbuf_append(query, "&");
  }
  // Every parameter above ends in an ampersand and Flags is always among them, so there is always
  // one to drop.
  drop_sep(query, 1);
}

void http_gendata_swapcom(vbuf_t *url, connectorchild_t *cc, QE *qe, const vbuf_t *source, const vbuf_t *dest)
{
  if (url == nullptr || qe == nullptr)
    return;
  connector_t *c = cc != nullptr ? cc->connector : nullptr;
  int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
  stack_vbuf<256> text;
  // Starts as the entry's own code, so the flags are still defined when there is no message to
  // format. Formatting may change it, and the flags must describe the text that is really sent.
  int outcode = charcode;
  const bool has_message = qe_option_get(qe, YRP_KEY_MESSAGE) != nullptr;
  if (has_message)
    connector_formatmessage_out(cc, qe, charcode, &outcode, text);
  stack_vbuf<64> udh;
  if (qe->udh != nullptr)
    udh_generate(qe->udh, udh);
  int msgclass = qe_option_getint(qe, YRP_KEY_MSGCLASS, INT_MIN);
  stack_vbuf<512> query;
  // Without permission both credentials are passed as null, which makes the builder leave them
  // out.
  const bool with = http_url_gets_credentials(c, qe->url);
  http_build_swapcom(query, with ? connector_user(cc, YRP_KEY_USERNAME) : nullptr,
                     c != nullptr ? c->password_parameter : nullptr,
                     with ? connector_user(cc, YRP_KEY_PASSWORD) : nullptr, source, dest, msgclass == INT_MIN ? -1 : msgclass,
                     outcode, udh, has_message ? text.get() : nullptr);
  http_append_query_separator(url);
  vbuf_appendbuf(url, query);
}

/* ---- URL templates ---- */

void http_dynamic_append_string(vbuf_t *out, const char *value, int len, int charcode, int flags)
{
  if (out == nullptr || value == nullptr || len <= 0)
    return;
  // Declared outside the conversion block because value points into this buffer until the final
  // append.
  stack_vbuf<256> converted;
  // Text that is UTF-8 already is not converted again; a code of 0 or less is read as Latin-1.
  if ((flags & HTTP_DYNAMIC_UTF8) != 0 && charcode != CHARCODE_UTF8) {
    xstrcharset2(value, len, charcode > 0 ? charcode : CHARCODE_LATIN1, CHARCODE_UTF8, converted);
    value = vbuf_notnull(converted.get());
    len = vbuf_length(converted.get());
  }
  // Hex is applied after the conversion, whatever the order of the words in the template. The
  // Latin-1 byte E9 gives the digits of C3 A9 with both flags, and of E9 with hex alone.
  if ((flags & HTTP_DYNAMIC_HEX) != 0)
    vbuf_appendhex2(out, value, len);
  else
    vbuf_appendurldata2(out, value, len);
}

void http_dynamic_append_vbuf(vbuf_t *out, const vbuf_t *value, int charcode, int flags)
{
  if (value != nullptr)
    http_dynamic_append_string(out, vbuf_notnull(value), vbuf_length(value), charcode, flags);
}

// Field names must match exactly, including case. An unknown name adds nothing to the output and
// is only logged; the request is still sent.
void http_dynamic_copy_option(const char *name, int flags, const message_t *m, connectorchild_t *cc, vbuf_t *out)
{
  if (name == nullptr || *name == '\0' || m == nullptr)
    return;
  if (strcmp(name, "ID") == 0) {
    const char *id = xgetnotnull(m->id);
    http_dynamic_append_string(out, id, (int)strlen(id), CHARCODE_LATIN1, flags);
  } else if (strcmp(name, "MESSAGE") == 0) {
    http_dynamic_append_vbuf(out, &m->message, m->charcode, flags);
  } else if (strcmp(name, "SOURCEADDR") == 0) {
    http_dynamic_append_vbuf(out, &m->sourceaddr, CHARCODE_LATIN1, flags);
  } else if (strcmp(name, "DESTADDR") == 0) {
    http_dynamic_append_vbuf(out, &m->destaddr, CHARCODE_LATIN1, flags);
  } else if (cc != nullptr) {
    CCLOG(cc, XL_ERROR, "unknown field %s", name);
  } else {
    xlog(XF_GENERAL + XL_ERROR, "%s: unknown field %s\n", __func__, name);
  }
}

// Flags are only added here; http_dynamic_expand clears them at each opening brace. Case does not
// matter, and an empty word, as in {MESSAGE/}, is ignored without a log line.
void http_dynamic_update_flags(const char *word, int *flags, connectorchild_t *cc)
{
  if (word == nullptr || *word == '\0' || flags == nullptr)
    return;
  if (strcasecmp(word, "utf8") == 0)
    *flags |= HTTP_DYNAMIC_UTF8;
  else if (strcasecmp(word, "hex") == 0)
    *flags |= HTTP_DYNAMIC_HEX;
  else if (cc != nullptr)
    CCLOG(cc, XL_ERROR, "unknown encoding %s", word);
  else
    xlog(XF_GENERAL + XL_ERROR, "%s: unknown encoding %s\n", __func__, word);
}

// Expands the template in one pass, one character at a time. With destination 123, to={DESTADDR}
// becomes to=123, and {MESSAGE/utf8/hex} applies both encodings. Text outside braces is copied
// without encoding, so the template must already be a valid URL there. A placeholder that is still
// open at the end of the template produces nothing.
void http_dynamic_expand(const char *tmpl, int len, const message_t *m, connectorchild_t *cc, vbuf_t *out)
{
  if (tmpl == nullptr || out == nullptr)
    return;
  http_url_state_t state = STATE_COPY;
  std::string name, word;
  int flags = 0;
  for (int i = 0; i < len; i++) {
    const char c = tmpl[i];
    switch (state) {
    case STATE_COPY:
      if (c == '\\') {
        state = STATE_ESCAPE;
      } else if (c == '{') {
        // Everything is reset for each placeholder, or the encodings of one would carry over to
        // the next.
        name.clear();
        word.clear();
        flags = 0;
        state = STATE_READ_VARIABLE;
      } else {
        vbuf_appendbyte(out, c);
      }
      break;
    case STATE_ESCAPE:
      // Whatever follows a backslash is literal, which is how a brace or a backslash itself gets
      // into the URL.
      vbuf_appendbyte(out, c);
      state = STATE_COPY;
      break;
    case STATE_READ_VARIABLE:
      if (c == '/') {
        word.clear();
        state = STATE_READ_ENCODING;
      } else if (c == '}') {
        http_dynamic_copy_option(name.c_str(), flags, m, cc, out);
        state = STATE_COPY;
      } else {
        name += c;
      }
      break;
    case STATE_READ_ENCODING:
      // A further slash ends one encoding word and starts the next.
      if (c == '/') {
        http_dynamic_update_flags(word.c_str(), &flags, cc);
        word.clear();
      } else if (c == '}') {
        // The last word is ended by the brace and not by a slash, so it has to be applied here,
        // before the value is written.
        http_dynamic_update_flags(word.c_str(), &flags, cc);
        http_dynamic_copy_option(name.c_str(), flags, m, cc, out);
        state = STATE_COPY;
      } else {
        word += c;
      }
      break;
    }
  }
}

// Uses the request's URL as the template and replaces it with the expansion, so
// http_request_set_url must have run before. Only the URL is filled, also when http_send has
// chosen POST.
int http_gendata_dynamic(http_request_t *request, connectorthread_t *ct, QE *qe)
{
  if (request == nullptr || ct == nullptr)
    return 5;
  connectorchild_t *cc = ct->cc;
  message_t *m = message_create();
  int rc = unpack(ct, qe, m);
  if (rc == 0) {
    stack_vbuf<512> expanded;
    // The expansion goes to a buffer of its own because the template is read from the URL until
    // the last character.
    http_dynamic_expand(vbuf_notnull(&request->url), vbuf_length(&request->url), m, cc, expanded);
    stack_vbuf<512> shown_from, shown_to;
    // Template and result are both masked before logging, since a password written into the
    // configured address would show in either.
    http_mask_path(vbuf_notnull(&request->url), vbuf_length(&request->url), shown_from);
    http_mask_path(vbuf_notnull(expanded.get()), vbuf_length(expanded.get()), shown_to);
    CCLOG(cc, XL_INFO, "template %s expanded to %s", shown_from.c_str(), shown_to.c_str());
    // The template must be emptied first, or the expansion would be appended behind it.
    vbuf_init(&request->url);
    vbuf_appendbuf(&request->url, expanded);
    log_request(cc, request);
  }
  message_free(m);
  return rc;
}

/* ---- JSON ---- */

namespace {

/* Writes the prefix and "key": " of a string member. */
void open_string_member(vbuf_t *out, const char **prefix, const char *key)
{
  // After the first member the prefix becomes a comma, so members can be left out in any
  // combination without a stray comma. The key is written unescaped and must be plain text; the
  // caller writes the value and the closing quote.
  vbuf_append(out, *prefix);
  *prefix = ", ";
  vbuf_append(out, "\"");
  vbuf_append(out, key);
  vbuf_append(out, "\": \"");
}

} // namespace

// An empty value returns before the prefix is used, so the member vanishes and the comma state
// stays right.
void vbuf_append_json_string(vbuf_t *out, const char **prefix, const char *key, const char *value, int len)
{
  if (value == nullptr || len <= 0)
    return;
  open_string_member(out, prefix, key);
  http_append_json_text(out, value, len);
  vbuf_append(out, "\"");
}

void vbuf_append_json_vbuf(vbuf_t *out, const char **prefix, const char *key, const vbuf_t *value)
{
  if (value != nullptr)
    vbuf_append_json_string(out, prefix, key, vbuf_notnull(value), vbuf_length(value));
}

void vbuf_append_json_vbuf_hex(vbuf_t *out, const char **prefix, const char *key, const vbuf_t *value)
{
  if (value == nullptr || vbuf_length(value) == 0)
    return;
  open_string_member(out, prefix, key);
  vbuf_appendhex2(out, vbuf_tostring(value), vbuf_length(value));
  vbuf_append(out, "\"");
}

// The bytes go between the quotes unchanged, so the value must already be escaped as the content
// of a JSON string. For a message, escaped_for_json decides that.
void vbuf_append_json_vbuf_opaque(vbuf_t *out, const char **prefix, const char *key, const vbuf_t *value)
{
  if (value == nullptr || vbuf_length(value) == 0)
    return;
  open_string_member(out, prefix, key);
  vbuf_appendbuf(out, value);
  vbuf_append(out, "\"");
}

void vbuf_append_json_int(vbuf_t *out, const char **prefix, const char *key, long long value)
{
  vbuf_append(out, *prefix);
  *prefix = ", ";
  vbuf_append(out, "\"");
  vbuf_append(out, key);
  vbuf_append(out, "\": ");
  // The longest long long takes 20 characters with its sign, so the number always fits.
  char number[32];
  snprintf(number, sizeof number, "%lld", value);
  vbuf_append(out, number);
}

void vbuf_append_json_int_if_larger_than(vbuf_t *out, const char **prefix, const char *key, long long value,
                                         long long floor)
{
  // The comparison is strict: a floor of -1 lets 0 through, a floor of 0 drops it.
  if (value > floor)
    vbuf_append_json_int(out, prefix, key, value);
}

// Writes one flat object. A null username leaves out both credentials; message_escaped tells that
// the text is already escaped for JSON.
void http_build_json(vbuf_t *body, const message_t *m, int message_escaped, const char *username,
                     const char *password)
{
  if (body == nullptr || m == nullptr)
    return;
  const char *prefix = " ";
  vbuf_append(body, "{");
  const char *id = xgetnotnull(m->id);
  vbuf_append_json_string(body, &prefix, "id", id, (int)strlen(id));
  // Tested before message_escaped, because binary text is hex in any case. The charcode member is
  // written only here and marks the message as hex; in the other branches no such member is sent.
  if (m->charcode == CHARCODE_8BIT) {
    vbuf_append_json_string(body, &prefix, "charcode", "8bit", 4);
    vbuf_append_json_vbuf_hex(body, &prefix, "message", &m->message);
  } else if (message_escaped) {
    vbuf_append_json_vbuf_opaque(body, &prefix, "message", &m->message);
  } else if (m->charcode == CHARCODE_UTF8) {
    vbuf_append_json_vbuf(body, &prefix, "message", &m->message);
  } else {
    // Text in any other code is converted to UTF-8 first and then escaped like the rest. A code of
    // 0 or less is read as Latin-1.
    stack_vbuf<256> utf8;
    if (vbuf_length(&m->message) > 0)
      xstrcharset2(vbuf_tostring(&m->message), vbuf_length(&m->message), m->charcode > 0 ? m->charcode : CHARCODE_LATIN1,
                   CHARCODE_UTF8, utf8);
    vbuf_append_json_vbuf(body, &prefix, "message", utf8);
  }
  if (vbuf_length(&m->udh) > 0) {
    // Header bytes are binary: each byte as the character of its value.
    open_string_member(body, &prefix, "udh");
    vbuf_append_json(body, vbuf_tostring(&m->udh), vbuf_length(&m->udh));
    vbuf_append(body, "\"");
  }
  vbuf_append_json_vbuf(body, &prefix, "sourceaddr", &m->sourceaddr);
  // A type or plan of 0 is left out here, though the parameter form in http_gendata_yrp writes it.
  vbuf_append_json_int_if_larger_than(body, &prefix, "sourceaddrton", m->sourceaddr_ton, 0);
  vbuf_append_json_int_if_larger_than(body, &prefix, "sourceaddrnpi", m->sourceaddr_npi, 0);
  vbuf_append_json_vbuf(body, &prefix, "destaddr", &m->destaddr);
  vbuf_append_json_int_if_larger_than(body, &prefix, "destaddrton", m->destaddr_ton, 0);
  vbuf_append_json_int_if_larger_than(body, &prefix, "destaddrnpi", m->destaddr_npi, 0);
  vbuf_append_json_int_if_larger_than(body, &prefix, "msgclass", m->msgclass, -1);
  vbuf_append_json_int_if_larger_than(body, &prefix, "vp", m->vp, 0);
  vbuf_append_json_int_if_larger_than(body, &prefix, "dlr", m->dlr, 0);
  if (m->messagetype != YRP_MSGTYPE_NORMAL) {
    vbuf_append_json_int(body, &prefix, "msgtype", m->messagetype);
    if (m->messagetype == YRP_MSGTYPE_DLR) {
      vbuf_append_json_vbuf(body, &prefix, "origid", &m->messageid_in);
      vbuf_append_json_int(body, &prefix, "status", m->status);
    }
  }
  vbuf_append_json_int_if_larger_than(body, &prefix, "sourceport", m->sourceport, -1);
  vbuf_append_json_int_if_larger_than(body, &prefix, "destport", m->destport, -1);
  vbuf_append_json_int_if_larger_than(body, &prefix, "concatsmsref", m->concatsmsref, -1);
  vbuf_append_json_int_if_larger_than(body, &prefix, "concatsmsseq", m->concatsmsseq, -1);
  vbuf_append_json_int_if_larger_than(body, &prefix, "concatsmsmax", m->concatsmsmax, -1);
  // Shares the prefix with the members above, so the first option continues their comma sequence.
  JsonOptionWriter w{body, &prefix};
  for (int i = 0; i < m->oh.noptions; i++)
    write_json_option(m->oh.options[i], &w);
  // The test is for null and not for empty: with an empty username the password is still written.
  if (username != nullptr) {
    vbuf_append_json_string(body, &prefix, "username", username, (int)strlen(username));
    vbuf_append_json_string(body, &prefix, "password", xgetnotnull(password), (int)strlen(xgetnotnull(password)));
  }
  vbuf_append(body, " }");
}

// Fills a POST body whatever the send operation was. The result is 0, the unpack status, or 5 for
// a null request or thread.
int http_gendata_json(http_request_t *request, connectorthread_t *ct, QE *qe)
{
  if (request == nullptr || ct == nullptr)
    return 5;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  message_t *m = message_create();
  int rc = unpack(ct, qe, m);
  if (rc == 0) {
    request->nmethod = HTTP_METHOD_POST;
    request->request_contenttype = HTTP_CONTENTTYPE_JSON;
    vbuf_init(request->data);
    // Credentials go to the connector's own endpoint only.
    const bool with = !connector_uses_xauth(c) && http_url_gets_credentials(c, qe->url);
    // The null username alone switches the credentials off. A missing one is therefore passed as
    // an empty string when they are allowed, so that a configured password is still sent.
    http_build_json(request->data, m, escaped_for_json(c, m->charcode),
                    with ? xgetnotnull(connector_user(cc, YRP_KEY_USERNAME)) : nullptr,
                    connector_user(cc, YRP_KEY_PASSWORD));
    log_request(cc, request);
  }
  message_free(m);
  return rc;
}

/* ---- one request ---- */

/* Basic credentials for the request: an entry URL's own, else the
 * connector's when the request goes to the connector's own endpoint. */
static void auth_basic(http_request_t *request, const connector_t *c, const url_t *url)
{
  // Credentials inside the entry's URL belong to that URL and are used for it. An entry URL
  // without a username gets no Basic header from here.
  if (url != nullptr && vbuf_length(&url->username) > 0)
    http_genauth_basic(request, nullptr, url);
  else if (http_url_gets_credentials(c, url))
    http_genauth_basic(request, c, nullptr);
}

// For connectors with this setting http_gendata_json leaves the credentials out of the body, and
// this header carries them.
static void auth_if_xauth(http_request_t *request, const connector_t *c, const url_t *url)
{
  if (connector_uses_xauth(c))
    auth_basic(request, c, url);
}

// Builds and sends one entry. Returns 0 when the request was sent, 13 when sending failed, 5 for
// missing arguments, or otherwise the failure of the address lookup or the unpacking, in which
// case nothing has been written to the connection.
int http_send(connectorthread_t *ct, QE *qe, int smscop, cookiejar_t *jar)
{
  if (ct == nullptr || ct->cc == nullptr || qe == nullptr)
    return 5;
  connectorchild_t *cc = ct->cc;
  connector_t *c = cc->connector;
  stack_vbuf<64> source, dest;
  // Only these two builders are handed ready addresses; the others take them from the unpacked
  // message. The lookup runs before the request is created, so its early return has nothing to
  // free.
  if (c->subprotocol == SUBPROTOCOL_MOBILEWAY || c->subprotocol == SUBPROTOCOL_SWAPCOM) {
    int rc = connector_getaddresses(cc, qe, source, dest);
    if (rc != 0)
      return rc;
  }
  http_request_t *request = http_request_create();
  request->cc = cc;
  request->ct = ct;
  // Exactly one of the two sources is passed: the entry's URL if it has one, else the connector.
  http_request_set_url(request, qe->url, qe->url != nullptr ? nullptr : c);
  int rc = 0;
  switch (c->subprotocol) {
  case SUBPROTOCOL_MOBILEWAY:
    request->nmethod = HTTP_METHOD_POST;
    request->request_contenttype = HTTP_CONTENTTYPE_NONE;
    http_gendata_mobileway(request->data, cc, qe, dest);
    // The header is set without asking connector_uses_xauth, because the MOBILEWAY body has no
    // field for credentials.
    auth_basic(request, c, qe->url);
    log_request(cc, request);
    break;
  case SUBPROTOCOL_SWAPCOM:
    request->nmethod = HTTP_METHOD_GET;
    http_gendata_swapcom(&request->url, cc, qe, source, dest);
    log_request(cc, request);
    break;
  case SUBPROTOCOL_DYNAMIC:
    // The operation selects the method only; the values stay in the expanded URL either way.
    request->nmethod = smscop == YRP_SMSCOP_SEND2 || smscop == YRP_SMSCOP_SEND3 ? HTTP_METHOD_POST : HTTP_METHOD_GET;
    rc = http_gendata_dynamic(request, ct, qe);
    auth_if_xauth(request, c, qe->url);
    break;
  case SUBPROTOCOL_SYNIVERSE_HLR:
    request->nmethod = HTTP_METHOD_GET;
    rc = http_gendata_dynamic(request, ct, qe);
    break;
  case SUBPROTOCOL_TYNTEC_HLR:
    request->nmethod = HTTP_METHOD_GET;
    rc = http_gendata_dynamic(request, ct, qe);
    auth_if_xauth(request, c, qe->url);
    // The line must bring its own line end, since it is appended directly to the header text.
    vbuf_append(request->request_headers, "Accept: application/json\r\n");
    break;
  case SUBPROTOCOL_JSON:
    rc = http_gendata_json(request, ct, qe);
    auth_if_xauth(request, c, qe->url);
    break;
  default: {
    rc = http_gendata_yrp_all(smscop, request, ct, qe);
    auth_if_xauth(request, c, qe->url);
    stack_vbuf<256> shown;
    // In a GET the URL now holds the PASSWORD parameter, so only the masked copy may be logged.
    http_mask_path(vbuf_notnull(&request->url), vbuf_length(&request->url), shown);
    CCLOG(cc, XL_DEBUG2, "Final url: %s", shown.c_str());
    break;
  }
  }
  // After a failed build the request is only freed and the build's status is returned.
  if (rc == 0) {
    http_request_add_qe_headers(request, qe);
    // An entry's own URL gets a connection of its own, closed after it.
    const bool close = (connector_getflags(c, 0) & CONNF_FORCECLOSE) != 0 || qe->url != nullptr;
    if (http_send_request(request, cc->FD, close, jar) != 0)
      rc = 13;
  }
  http_request_free(request);
  return rc;
}

} // extern "C"
