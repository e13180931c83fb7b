/*
 * msgformat.cpp - a message as a connector receives and sends it: bodies
 * formatted by the connector's rules, the validity period, the type of
 * number and numbering plan of addresses, the keyword a peer gets, the
 * credit check of a received message and the names of states, protocols
 * and connector types.
 *
 * Every function only reads the connector's settings (the engine replaces
 * them while no instance runs) and works on an entry its caller holds, so
 * nothing here takes a lock of its own; the logged-in user of an instance
 * is read under the instance's userlock.
 */
#include "registry.h"
#include "recode.h"
#include "accessuser.h"
#include "connector_services.h"
#include "queuetype.h"
#include "refresh.h"
#include "scoped.h"
#include "xlog.h"
#include "xstring.h"

#include <climits>
#include <cstring>

namespace {

const char *label_of(const connector_t *c)
{
  return c != nullptr && c->name != nullptr ? c->name : "<none>";
}

const rotate_params_t *rotate_of(const connector_t *c)
{
  return c != nullptr ? &c->rotate_params : nullptr;
}

// The cast is needed because connector_getflags takes a non-const connector to read the word under
// its lock. A null connector gives 0, so the flag tests below need no null check of their own.
int flags_of(const connector_t *c, int word)
{
  return connector_getflags(const_cast<connector_t *>(c), word);
}

/* The forced option text of the connector (its forced option list). */
const char *forced_option(const connector_t *c, int key, int *len)
{
  *len = 0;
  return c != nullptr ? yrp_oh_get2(&c->oh_forced, key, len) : nullptr;
}

/* The quoted reply: a separator line and the text replied to, in the code
 * of the body it is appended to. */
void append_quoted_reply(const connector_t *c, const QE *qe, int charcode, vbuf_t *out)
{
  int qlen = 0;
  const char *quoted = qe_option_get2(qe, YRP_KEY_QUOTEDREPLY, &qlen);
  if (quoted == nullptr)
    return;
  int slen = 0;
  const char *separator =
      c != nullptr ? yrp_oh_get2(&c->oh_default, YRP_KEY_QUOTEDREPLY_SEPARATOR, &slen) : nullptr;
  if (separator == nullptr) {
    separator = "--- Original message below ---";
    slen = (int)strlen(separator);
  }
  // Each piece is converted separately: separator and line ends are read as Latin-1, the quoted
  // text as UTF-8. The body in out must already be in charcode, or the result would mix two codes.
  xstrcharset2("\n\n", 2, CHARCODE_LATIN1, charcode, out);
  xstrcharset2(separator, slen, CHARCODE_LATIN1, charcode, out);
  xstrcharset2("\n", 1, CHARCODE_LATIN1, charcode, out);
  xstrcharset2(quoted, qlen, CHARCODE_UTF8, charcode, out);
}

// Looks for a value in the order forced setting, entry option, connector default; a source address
// may instead be judged by its shape. sourcedest is 0 for source and 1 for destination, inout 0
// for incoming and 1 for outgoing. Another index or a null connector gives -1.
int tonnpi_get(const connector_t *c, const QE *qe, int sourcedest, int inout, const vbuf_t *addr,
               bool npi)
{
  if (c == nullptr || sourcedest < 0 || sourcedest > 1 || inout < 0 || inout > 1)
    return -1;
  const char *what = sourcedest == 0 ? "source" : "dest";
  // Both lookups log in the name of the function the callers know.
  xlog_cb(connector_logcheck, c, rotate_of(c), XF_GENERAL + XL_DEBUG2, "%s: %s %s %s address `%s'\n",
          npi ? "connector_getaddrnpi" : "connector_getaddrton", label_of(c), inout == 0 ? "incoming" : "outgoing",
          what, addr != nullptr ? vbuf_notnull(addr) : "");
  // The first index of addressinfo picks forced values (1) or defaults (0). In both, -1 stands for
  // "not set".
  const addressinfo_t &forced = c->addressinfo[1][sourcedest][inout];
  int v = npi ? forced.npi : forced.ton;
  if (v != -1)
    return v;
  int key = sourcedest == 0 ? (npi ? YRP_KEY_SOURCEADDRNPI : YRP_KEY_SOURCEADDRTON)
                            : (npi ? YRP_KEY_DESTADDRNPI : YRP_KEY_DESTADDRTON);
  // INT_MIN marks a missing option, so a -1 stored in the entry counts as found and is returned.
  v = qe_option_getint(qe, key, INT_MIN);
  if (v != INT_MIN)
    return v;
  const addressinfo_t &def = c->addressinfo[0][sourcedest][inout];
  // Destinations stop here whatever the flag says; only source addresses are classified
  // automatically. The default may itself be -1.
  if (sourcedest == 1 || (flags_of(c, 0) & CONNF_AUTOMATICTONNPI) == 0)
    return npi ? def.npi : def.ton;
  int alen = 0;
  // The caller's address wins over the entry's SOURCEADDR, even when its buffer is empty. With no
  // address at all the length stays 0, which classifies as a short code.
  const char *a = addr != nullptr ? addr->ptr : qe_option_get2(qe, YRP_KEY_SOURCEADDR, &alen);
  if (addr != nullptr)
    alen = (int)addr->len;
  int base;
  // tonnpi_values holds pairs, type of number first and numbering plan second: short codes at 0,
  // alphanumeric at 2, other numbers at 4. For "12345" the plan is read from index 0 + 1 = 1, for
  // "+4912345678" from 4 + 1 = 5.
  switch (connector_automatictype(a, alen)) {
  case YRP_ADDRTON_ALPHANUMERIC:
    base = 2;
    break;
  case YRP_ADDRTON_SHORTCODE:
    base = 0;
    break;
  default:
    base = 4;
    break;
  }
  return c->tonnpi_values[base + (npi ? 1 : 0)];
}

void tonnpi_set(const connector_t *c, QE *qe, int sourcedest, int inout, int value, bool npi)
{
  if (c == nullptr || qe == nullptr || sourcedest < 0 || sourcedest > 1 || inout < 0 || inout > 1)
    return;
  const addressinfo_t &forced = c->addressinfo[1][sourcedest][inout];
  const addressinfo_t &def = c->addressinfo[0][sourcedest][inout];
  int f = npi ? forced.npi : forced.ton;
  int d = npi ? def.npi : def.ton;
  // A forced value beats the one passed in, and the default fills in only when value is -1. With
  // forced -1, value 5 and default 1 the result is 5; with value -1 it is 1.
  int newval = f != -1 ? f : value != -1 ? value : d;
  xlog_cb(connector_logcheck, c, rotate_of(c), XF_GENERAL + XL_DEBUG,
          "%s: %s %s %s force=%d default=%d val=%d -> newval=%d\n",
          npi ? "connector_setaddrnpi" : "connector_setaddrton", label_of(c), sourcedest == 0 ? "source" : "dest",
          inout == 0 ? "in" : "out", f, d, value, newval);
  // With nothing to set, an option already in the entry keeps its old value.
  if (newval == -1)
    return;
  int key = sourcedest == 0 ? (npi ? YRP_KEY_SOURCEADDRNPI : YRP_KEY_SOURCEADDRTON)
                            : (npi ? YRP_KEY_DESTADDRNPI : YRP_KEY_DESTADDRTON);
  qe_option_replaceint(qe, key, newval);
}

// Indexed by state number. The empty strings keep the places of 0 and 5 to 7, so that "BOUND" sits
// at 8.
constexpr const char *kStateNames[] = {"", "CONN", "IDLE", "ERROR", "DEAD", "", "", "", "BOUND"};
// The position is the protocol number, so an entry inserted in the middle would rename all
// protocols after it. The closing null makes number 21 answer like one beyond the table.
constexpr const char *kProtocolNames[] = {
    "NONE", "YRP", "HTTP", "SMTP", "UCP", "CIMD", "CIMD2", "TAP",  "SMPP",  "OIS", "GSM",
    "ZUO",  "cdr", "FAX",  "MM1",  "EAIF", "MM7", "PAP",   "CMG", "DLL",  "ROUTE", nullptr};

} // namespace

extern "C" {

// Writes the text to out and returns the code it ends up in. The order is: narrow the allowed
// codes, produce the text (forced, copied or recoded), append the quoted reply, apply the mapping,
// then the regular expressions. msg and out must not share storage, since out is emptied before
// msg is read.
int connector_formatmessage2(const connector_t *c, const QE *qe, int src_charcode,
                             int dest_charcode, uint32_t allowed, mappingtype_t dir,
                             const char *msg, int len, vbuf_t *out)
{
  if (out == nullptr)
    return src_charcode;
  vbuf_init(out);
  if (msg == nullptr)
    len = 0;
  const int flags0 = flags_of(c, 0), flags1 = flags_of(c, 1);
  CLOG(c, XL_DEBUG2, "%s src-charcode=%d (%s), qe-charcode=%d dest-charcode %d, convert? %s", label_of(c), src_charcode,
       charset_name(src_charcode), qe_option_getint(qe, YRP_KEY_CHARCODE, 0), dest_charcode,
       (flags1 & CONNF2_CHARCODE_CONVERT) ? "yes" : "no");
  CLOG(c, XL_DEBUG2, "%s from charcode %d (%s) to one of 0x%02x", label_of(c), src_charcode, charset_name(src_charcode),
       allowed);

  // The recorded original code counts before src_charcode, so text that came in as Unicode and was
  // recoded since is still treated as Unicode below.
  const int original = qe_option_getint(qe, YRP_KEY_ORIGINAL_CHARCODE, src_charcode);
  CLOG(c, XL_DEBUG2, "%s original charcode is %d (%s)", label_of(c), original, charset_name(original));
  if ((original == CHARCODE_UCS2 || original == CHARCODE_UTF8) &&
      (flags1 & CONNF2_DISABLE_UCS2_DOWNGRADE)) {
    // Text that arrived as Unicode is not squeezed into GSM or Latin-1.
    allowed &= YRP_ENCODING_UTF8 | YRP_ENCODING_UTF16 | YRP_ENCODING_UTF8_JSON |
               YRP_ENCODING_RAW | YRP_ENCODING_HEX;
    // When both Unicode forms are allowed, the one the text arrived in is kept. A UCS-2 original
    // with UTF-8 and UTF-16 allowed leaves UTF-16; if UTF-16 is not allowed, UTF-8 remains
    // available.
    if (original == CHARCODE_UCS2 && (allowed & YRP_ENCODING_UTF16))
      allowed &= ~(uint32_t)YRP_ENCODING_UTF8;
    if (original == CHARCODE_UTF8 && (allowed & YRP_ENCODING_UTF8))
      allowed &= ~(uint32_t)YRP_ENCODING_UTF16;
    CLOG(c, XL_DEBUG2, "%s restricting original unicode to to one of 0x%02x", label_of(c), allowed);
  }

  int charcode;
  int flen = 0;
  const char *forced = forced_option(c, YRP_KEY_MESSAGE, &flen);
  // A forced text replaces the message without any conversion and is taken to be in dest_charcode
  // already; the allowed set is not consulted.
  if (forced != nullptr) {
    vbuf_append2(out, forced, flen);
    charcode = dest_charcode;
  } else if (recode_keep_it(src_charcode, allowed, dir)) {
    // UCS-2 units are two bytes, so an odd last byte is dropped: 7 bytes become 6.
    int n = src_charcode == CHARCODE_UCS2 ? len & ~1 : len;
    vbuf_append2(out, msg, n);
    charcode = src_charcode;
  } else {
    charcode = recode(reinterpret_cast<const unsigned char *>(msg), len, src_charcode, out, allowed);
  }
  CLOG(c, XL_DEBUG2, "%s encoded %d bytes into %d bytes in charset %d (%s)", label_of(c), len, vbuf_length(out),
       charcode, charset_name(charcode));

  // This return skips more than the mapping: the quoted reply, the regular expressions and the
  // forced code are passed over too. The test looks at the source code, not at the code the text
  // was converted to.
  if (((src_charcode == CHARCODE_UCS2 || src_charcode == CHARCODE_UTF8) &&
       (flags0 & CONNF_NOUCS2MAPPING)) ||
      (src_charcode == CHARCODE_8BIT && (flags0 & CONNF_NOBINARYMAPPING)))
    return charcode;

  // Appended before the mapping and the expressions, so both also work on the quoted text.
  if (dir == MAPPINGTYPE_OUT)
    append_quoted_reply(c, qe, charcode != CHARCODE_UNKNOWN ? charcode : dest_charcode, out);

  if (c != nullptr && c->mapping != nullptr) {
    stack_vbuf<1024> scratch;
    vbuf_ensure(scratch, vbuf_length(out) * 2);
    // The result goes to scratch and is copied back only on success, so a negative return leaves
    // out as it was. Zero counts as success here, while the expressions below must return more
    // than 0.
    if (mapping_apply(c->mapping, dir, out, scratch) >= 0) {
      vbuf_init(out);
      vbuf_appendbuf(out, scratch);
    }
  }
  if (c != nullptr && c->regexp_message != nullptr) {
    stack_vbuf<1024> scratch;
    if (sublist_exec(c->regexp_message, vbuf_notnull(out), scratch) > 0) {
      vbuf_init(out);
      vbuf_appendbuf(out, scratch);
    }
  }
  // Only the reported code changes; the bytes in out are not converted again. INT_MIN means no
  // code is forced.
  if (dir == MAPPINGTYPE_OUT && c != nullptr && c->force_charcode != INT_MIN) {
    CLOG(c, XL_DEBUG2, "%s overriding with FORCE_CHARCODE %d", label_of(c), c->force_charcode);
    return c->force_charcode;
  }
  return charcode;
}

// Formats a received text and stores both the text and its code in the entry, returning the length
// in bytes, or 0 for a null entry.
int connector_formatmessage_in(const connectorchild_t *cc, QE *qe, const char *msg, int msglen)
{
  if (qe == nullptr)
    return 0;
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const int q = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
  const int in = c != nullptr ? c->default_charcode_text_in : INT_MIN;
  const int global = default_charcode_text;
  CLOG(c, XL_DEBUG2, "%s qe-charcode %d connector default in %d global default %d", label_of(c), q, in, global);
  // A code of 0 in the entry counts as none, and the connector's default is used only when
  // positive, which also rules out the unset INT_MIN.
  int source = q != 0 ? q : in > 0 ? in : 0;
  int dest = charcode_other(source, global);
  if (dest != q)
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, dest);
  // The soft default applies only if neither the entry nor the connector named a code. It comes
  // after dest is worked out, so it changes how the bytes are read but not dest.
  if (source == 0 && c != nullptr && c->default_charcode_text_in_soft > 0) {
    source = c->default_charcode_text_in_soft;
    CLOG(c, XL_DEBUG2, "%s interpreting input as %d (%s)", label_of(c), source, charset_name(source));
  }
  stack_vbuf<4096> work;
  int charcode = connector_formatmessage2(
      c, qe, source, dest,
      YRP_ENCODING_GSM_DEFAULT | YRP_ENCODING_UTF8 | YRP_ENCODING_UTF16 | YRP_ENCODING_LATIN1,
      MAPPINGTYPE_IN, msg, msglen, work);
  // Replaces the provisional dest stored above, because the formatter may have settled on another
  // code and the entry's code must match its text.
  qe_option_replaceint(qe, YRP_KEY_CHARCODE, charcode);
  qe_option_replace2(qe, YRP_KEY_MESSAGE, work->ptr, vbuf_length(work));
  return vbuf_length(work);
}

void connector_formatmessage_out(const connectorchild_t *cc, const QE *qe, int src_charcode,
                                 int *dest_charcode, vbuf_t *out)
{
  const connector_t *c = cc != nullptr ? cc->connector : nullptr;
  const int textout = c != nullptr ? c->default_charcode_text_out : INT_MIN;
  CLOG(c, XL_DEBUG2, "%s src_charcode %d default out %d", label_of(c), src_charcode, textout);
  int dest = charcode_other(src_charcode, textout);
  int len = 0;
  const char *msg = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  // The connector's supported encodings steer the conversion. dest serves only as the code of a
  // forced text and as a fallback for the quoted reply when the resulting code is unknown.
  int charcode = connector_formatmessage2(
      c, qe, src_charcode, dest, c != nullptr ? (uint32_t)c->supported_output_encodings : 0u,
      MAPPINGTYPE_OUT, msg, len, out);
  if (dest_charcode != nullptr)
    *dest_charcode = charcode;
}

int connector_getcharcode(const connector_t *c, const QE *qe)
{
  // A stored 0 is returned as 0; only a missing option falls back to the global default.
  int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, INT_MIN);
  if (charcode == INT_MIN) {
    const int global = default_charcode_text;
    CLOG(c, XL_DEBUG2, "%s return default_charcode_text %d", label_of(c), global);
    return global;
  }
  CLOG(c, XL_DEBUG2, "%s return qe->charcode %d", label_of(c), charcode);
  return charcode;
}

// Picks the validity period in the order forced, found in the message, connector default, then
// holds it within the user's limits and stores it. foundvp is INT_MIN when the message had none.
void connector_checkvp(connectorchild_t *cc, QE *qe, int foundvp)
{
  if (cc == nullptr || qe == nullptr)
    return;
  const connector_t *c = cc->connector;
  // -2 removes the period and bypasses the user's limits. An unset force_vp becomes -1, which
  // forces nothing; 0 and above replace the message's period.
  const int forced = c != nullptr && c->force_vp != INT_MIN ? c->force_vp : -1;
  if (forced == -2) {
    CLOG(c, XL_DEBUG, "%s Clearing the VP", label_of(c));
    qe_option_delete(qe, YRP_KEY_VP);
    return;
  }
  int period = foundvp;
  const char *label = "message";
  if (forced >= 0) {
    period = forced;
    label = "forced";
  } else if (foundvp == INT_MIN && c != nullptr && c->default_vp != INT_MIN) {
    period = c->default_vp;
    if (period >= 0)
      label = "default";
  }
  int minvp = 0, maxvp = 0;
  // The limits are copied out so that the lock is not held while the option is written and logged.
  mutex_lock(cc->userlock);
  if (cc->au != nullptr) {
    minvp = cc->au->min_vp;
    maxvp = cc->au->max_vp;
  }
  mutex_unlock(cc->userlock);
  // A minimum also gives a period to a message without one, a maximum does not. The limits bind
  // forced periods too, and the maximum is applied last: with minimum 100 and maximum 50, a period
  // of 70 becomes 100, then 50.
  if (minvp > 0 && (period == INT_MIN || period < minvp))
    period = minvp;
  if (maxvp > 0 && period != INT_MIN && period > maxvp)
    period = maxvp;
  if (period == INT_MIN)
    return;
  qe_option_replaceint(qe, YRP_KEY_VP, period);
  CLOG(c, XL_DEBUG, "%s Using %s vp = %d", label_of(c), label, period);
}

int connector_get_vp(const connector_t *c, const QE *qe)
{
  int vp = qe_option_getint(qe, YRP_KEY_VP, INT_MIN);
  // A negative max_vp means no cap. An entry without a period keeps INT_MIN, which no cap can be
  // below, so callers must expect it. The entry itself is not changed.
  if (c != nullptr && c->max_vp >= 0 && c->max_vp < vp)
    vp = c->max_vp;
  CLOG(c, XL_DEBUG2, "%s qe `%s' is sent with vp %d", label_of(c), qe_id_s(qe), vp);
  return vp;
}

int connector_getaddrton(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  return tonnpi_get(c, qe, sourcedest, inout, addr, false);
}

int connector_getaddrnpi(const connector_t *c, const QE *qe, int sourcedest, int inout,
                         const vbuf_t *addr)
{
  return tonnpi_get(c, qe, sourcedest, inout, addr, true);
}

void connector_setaddrton(const connector_t *c, QE *qe, int sourcedest, int inout, int value)
{
  tonnpi_set(c, qe, sourcedest, inout, value, false);
}

void connector_setaddrnpi(const connector_t *c, QE *qe, int sourcedest, int inout, int value)
{
  tonnpi_set(c, qe, sourcedest, inout, value, true);
}

// One character other than a digit or "+" makes the address alphanumeric, whatever its length.
// Otherwise fewer than 6 characters, "+" included, make a short code: "+1234" is one, "+12345"
// gives 0 for an ordinary number.
int connector_automatictype(const char *addr, int len)
{
  for (int i = 0; addr != nullptr && i < len; i++)
    if ((addr[i] < '0' || addr[i] > '9') && addr[i] != '+')
      return YRP_ADDRTON_ALPHANUMERIC;
  return len < 6 ? YRP_ADDRTON_SHORTCODE : 0;
}

// Returns a new heap copy that the caller must free, or null with *keylen 0 when the entry has no
// keyword. The expressions run before the mapping here, the reverse of the order used for message
// bodies.
char *connector_getkeyword(const connector_t *c, const QE *qe, unsigned *keylen)
{
  if (keylen != nullptr)
    *keylen = 0;
  int len = 0;
  const char *kw = qe_option_get2(qe, YRP_KEY_KEYWORD, &len);
  if (kw == nullptr)
    return nullptr;
  stack_vbuf<256> text;
  vbuf_append2(text, kw, len);
  if (c != nullptr && c->regexp_keyword != nullptr) {
    stack_vbuf<256> rewritten;
    if (sublist_exec(c->regexp_keyword, text.c_str(), rewritten) > 0) {
      vbuf_init(text);
      vbuf_appendbuf(text, rewritten);
    }
  }
  if (c != nullptr && c->mapping != nullptr) {
    stack_vbuf<256> mapped;
    if (mapping_apply(c->mapping, MAPPINGTYPE_OUT, text, mapped) >= 0) {
      vbuf_init(text);
      vbuf_appendbuf(text, mapped);
    }
  }
  // The copy gets a closing zero byte that *keylen does not count.
  unsigned n = (unsigned)vbuf_length(text);
  char *copy = static_cast<char *>(kjo_malloc(n + 1));
  memcpy(copy, text->ptr, n);
  copy[n] = '\0';
  if (keylen != nullptr)
    *keylen = n;
  return copy;
}

int cc_check_credits(connectorchild_t *cc)
{
  int rc = access_checkcredit_for_pdus(cc, 1, nullptr);
  // The result is returned in either case; the event is written only for a refusal on a real
  // instance.
  if (rc != 0 && cc != nullptr) {
    stack_vbuf<64> user;
    // The name is copied under the lock so that logging runs after its release.
    mutex_lock(cc->userlock);
    vbuf_appendbuf(user, &cc->username);
    mutex_unlock(cc->userlock);
    // The record refers to the name without copying it; connector_log is
    // done with it before the buffer goes.
    connector_log(XL_INFO, CONNECTOR_EVENT_RECEIVE, cc, logdata_create2(0, rc, user.c_str()));
  }
  return rc;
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

const char *connector_getstatestr(int state)
{
  // An unknown state gives "", which can be printed as it is, unlike the null that
  // connector_getprotocolstr returns.
  if (state < 0 || state >= (int)(sizeof kStateNames / sizeof kStateNames[0]))
    return "";
  return kStateNames[state];
}

const char *connector_getprotocolstr(int protocol)
{
  // Callers must check for null before printing the result.
  if (protocol < 0 || protocol >= (int)(sizeof kProtocolNames / sizeof kProtocolNames[0]))
    return nullptr;
  return kProtocolNames[protocol];
}

} // extern "C"
