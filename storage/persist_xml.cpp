/*
 * persist_xml.cpp - the XML transfer file: the element forms the exporters
 * write, and the import of queue entries, delivery reports, address-pool
 * sessions and keyword sessions from it.
 *
 * The file comes from outside the running system, so it is read as data
 * only: libxml2 gets no network access (XML_PARSE_NONET), never loads or
 * expands entities of a DTD, and a document with any document type
 * declaration is refused outright, so no entity it declares can reach a
 * text. The readers hand each finished record to a sink that takes it
 * over; the import into the stores is one such sink, tests and the fuzzer
 * bring their own.
 *
 * Texts: the exporters write every byte outside printable ASCII as a
 * character reference below 256, so a text made only of characters below
 * 256 is turned back into those bytes; any other text stays UTF-8.
 */
#include "persist_xml.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "dlrtype.h"
#include "kwsession.h"
#include "qe_db.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "routing.h"
#include "sat.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

namespace {

// Libxml2 options: no network, no entity substitution, no DTD loading,
// the default size limits; errors are reported here, not on stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// The type test matters because children also include text and comment nodes. A null node gives
// false, so callers may pass a sibling without checking it first.
bool is(xmlNodePtr node, const char *name)
{
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar *>(name)) == 0;
}

// Gives "" instead of a null pointer, so the result can go straight to strcmp or a %s.
const char *name_of(xmlNodePtr node)
{
  return node != nullptr && node->name != nullptr ? reinterpret_cast<const char *>(node->name) : "";
}

// Decodes UTF-8 into bytes when every character is below 256.
bool narrow(const std::string &utf8, std::string *bytes)
{
  bytes->clear();
  // Only the lead bytes C2 and C3 matter in valid UTF-8: they cover U+0080 to U+00FF. U+0100 is
  // written C4 80, fails the test on C3 and ends the loop with false.
  for (size_t i = 0; i < utf8.size(); i++) {
    unsigned char c = (unsigned char)utf8[i];
    if (c < 0x80) {
      bytes->push_back((char)c);
    } else if ((c & 0xE0) == 0xC0 && c <= 0xC3 && i + 1 < utf8.size()) {
      // Five bits of the lead byte and six of the next make the character. For C3 A9 that is 0x03
      // shifted left by 6, or 0xC0, joined with 0x29, which gives the single byte 0xE9.
      bytes->push_back((char)(((c & 0x1F) << 6) | ((unsigned char)utf8[i + 1] & 0x3F)));
      i++;
    } else {
      // What was decoded so far stays in bytes, so a caller must not use it after a false;
      // element_text overwrites it with the UTF-8 text.
      return false;
    }
  }
  return true;
}

// The element's text (see the head of the file); false when it has none.
bool element_text(xmlNodePtr node, std::string *out)
{
  // libxml2 returns a fresh copy that holds the text of nested elements too. It belongs to this
  // function, hence the copy into a std::string and the xmlFree before any further work.
  xmlChar *content = xmlNodeGetContent(node);
  if (content == nullptr)
    return false;
  std::string utf8(reinterpret_cast<const char *>(content));
  xmlFree(content);
  if (!narrow(utf8, out))
    *out = utf8;
  return true;
}

// Only the exact lower-case value "hex" counts. A missing attribute or any other value means plain
// text, and the attribute copy is freed on both ways.
bool hex_encoded(xmlNodePtr node)
{
  xmlChar *encoding = xmlGetProp(node, reinterpret_cast<const xmlChar *>("encoding"));
  bool hex = encoding != nullptr && xmlStrcmp(encoding, reinterpret_cast<const xmlChar *>("hex")) == 0;
  xmlFree(encoding);
  return hex;
}

// Hexadecimal text into bytes; false for an odd length or a non-hex digit.
bool unhex(const std::string &hex, std::string *bytes)
{
  if (hex.size() % 2 != 0 || !valid_hexmessage(hex.c_str()))
    return false;
  // Two digits make one byte, so "414243" needs three bytes and gets a buffer of four. The resize
  // below cuts the string to the count hex_decode2 returns, which drops the spare byte.
  bytes->assign(hex.size() / 2 + 1, '\0');
  int n = hex_decode2(hex.data(), bytes->data(), (int)hex.size());
  bytes->resize((size_t)n);
  return true;
}

// The element's value: its text, decoded when hex-encoded. False (logged)
// for a bad hexadecimal text.
bool element_value(xmlNodePtr node, const persist_xmlinfo_t *info, const char *parent,
                   std::string *out)
{
  std::string text;
  // The result is not needed: an element without content leaves text empty, and the value is then
  // an empty string.
  element_text(node, &text);
  if (!hex_encoded(node)) {
    *out = text;
    return true;
  }
  if (unhex(text, out))
    return true;
  xlog(XF_GENERAL + XL_ERROR, "%s: %s: <%s> of <%s> is not hexadecimal\n", "persist_importxml",
       info->name, name_of(node), parent);
  return false;
}

// The field must be null or hold memory that kjo_free accepts. The old text is freed first, so
// when an element is repeated the last one wins.
void set_text(char **field, const std::string &value)
{
  kjo_free(*field);
  *field = xstrndup(value.data(), (int)value.size());
}

// The length is passed along, so a value decoded from hexadecimal may contain zero bytes.
void set_vbuf(vbuf_t *field, const std::string &value)
{
  vbuf_init(field);
  vbuf_append2(field, value.data(), (int)value.size());
}

// A NULL-or-owned buffer field.
void set_vbufp(vbuf_t **field, const std::string &value)
{
  // The buffer is made on first use, so a field whose element is absent keeps its null pointer.
  if (*field == nullptr)
    *field = vbuf_create(16, 16);
  set_vbuf(*field, value);
}

// The option key of an element of a "qe": the keyword in lower case, or
// "num_" and the number; -1 when unknown.
int option_key(const char *tag)
{
  if (strncmp(tag, "num_", 4) == 0) {
    char *end = nullptr;
    errno = 0;
    long key = strtol(tag + 4, &end, 10);
    // Examples: "num_5136" gives 5136, while "num_0", "num_65536", "num_12x" and a bare "num_"
    // give -1. The range is 1 to 65535, and errno catches numbers too long for a long.
    return end != tag + 4 && *end == '\0' && errno == 0 && key > 0 && key <= 0xFFFF ? (int)key : -1;
  }
  // The lookup is made with the keyword in capitals. The cast to unsigned char is required because
  // toupper is undefined for negative char values.
  std::string keyword(tag);
  for (char &c : keyword)
    c = (char)toupper((unsigned char)c);
  yrp_kwh_t *kwh = yrp_getkwh(keyword.c_str());
  // A number is no keyword here: those are written as num_.
  if (kwh == nullptr || (!keyword.empty() && isdigit((unsigned char)keyword[0])))
    return -1;
  return kwh->key;
}

/* ---- the stores' sink ---- */

int store_qe(QE *qe, void *arg)
{
  (void)arg;
  // The id has to come first, since the store keys its copy by it. The message belongs to this
  // function from the call on: both failure paths free it, and a -1 makes persist_parsexml_quz
  // stop the import.
  if (qe_db_getid(qe) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: no id could be given to an imported message\n", "persist_importxml");
    qe_free2(qe, 0);
    return -1;
  }
  // Stored before it is routed: the insert reports no store failure. The
  // id keys the stored copy, so a repeated import replaces it.
  if (qe_db_queue_internally() && qe_db_save(nullptr, qe, nullptr) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not store imported message %s\n", "persist_importxml",
         qe_id_s(qe));
    qe_free2(qe, 0);
    return -1;
  }
  // From here the message belongs to the queues and must not be touched again.
  queues_insert(qe);
  return 0;
}

// Returns 0 whatever dlr_save does, so with this sink a delivery report does not stop an import.
int store_dlr(dlr_t *dlr, void *arg)
{
  (void)arg;
  dlr_save(dlr);
  return 0;
}

// The entry is taken over, but poolname and destkey are only lent: persist_parsexml_sat frees both
// after the call. An unknown pool frees the entry and ends the import with -1.
int store_sat(const char *poolname, const vbuf_t *destkey, satentry_t *entry, time_t now, void *arg)
{
  (void)arg;
  satpool_t *pool = satpool_find(poolname);
  if (pool == nullptr) {
    xlog(XF_GENERAL + XL_INFO, "%s: can't find pool `%s'\n", "persist_parsexml_sat", poolname);
    satentry_free(entry);
    return -1;
  }
  sat_add_entry(pool, destkey, entry, now);
  return 0;
}

int store_kwsession(kwsession_t *session, void *arg)
{
  (void)arg;
  int rc = kwsession_save(session);
  // The session served only as the source for kwsession_save, so it is freed whether or not the
  // save worked.
  kwsession_free2(session, 0);
  return rc == 0 ? 0 : -1;
}

// The context of one read and its document.
struct Reader {
  // The context is kept next to the document because the parser's last error, which
  // import_document prints, lives inside it. The destructor releases both on every return path,
  // after the records have been handed over.
  xmlParserCtxtPtr ctxt = nullptr;
  xmlDocPtr doc = nullptr;
  ~Reader()
  {
    if (doc != nullptr)
      xmlFreeDoc(doc);
    if (ctxt != nullptr)
      xmlFreeParserCtxt(ctxt);
  }
};

// Returns 0 when the whole document was read, 1 when it is well-formed but has a different root
// element, and -1 for every other failure. persist_importxml relies on 1 being distinct from -1.
int import_document(Reader &r, const char *name, const persist_import_sink_t *sink, time_t now)
{
  if (r.doc == nullptr) {
    const xmlError *e = r.ctxt != nullptr ? xmlCtxtGetLastError(r.ctxt) : nullptr;
    std::string message = e != nullptr && e->message != nullptr ? e->message : "unknown error\n";
    // libxml2 ends its messages with a newline, which would split the log line in two; the
    // fallback text above ends in one as well, so one test serves both.
    if (!message.empty() && message.back() == '\n')
      message.pop_back();
    xlog(XF_GENERAL + XL_ERROR, "%s: %s is not well-formed XML (line %d: %s), nothing imported\n",
         "persist_importxml", name, e != nullptr ? e->line : 0, message.c_str());
    return -1;
  }
  // This test has to stand before anything reads element text, because xmlNodeGetContent puts the
  // replacement of an entity reference into its result. A declaration counts even if it declares
  // nothing.
  if (r.doc->intSubset != nullptr || r.doc->extSubset != nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s has a document type declaration, refused\n", "persist_importxml",
         name);
    return -1;
  }
  xmlNodePtr root = xmlDocGetRootElement(r.doc);
  if (root == nullptr)
    return -1;
  xlog(XF_GENERAL + XL_DEBUG, "%s: Got child `%s'\n", "persist_importxml", name_of(root));
  if (!is(root, "quz")) {
    xlog(XF_GENERAL + XL_ERROR, "%s: the root element of %s is <%s>, not <quz>: nothing imported\n",
         "persist_importxml", name, name_of(root));
    return 1;
  }
  // The session pointer starts null and is set only while a keywordsession element is being read.
  persist_xmlinfo_t info{nullptr, now, sink, name};
  return persist_parsexml_quz(root, &info);
}

} // namespace

extern "C" {

// The members stand in the order of the sink's callbacks, with its arg last. That is null because
// the four store functions ignore it.
const persist_import_sink_t persist_store_sink = {store_qe, store_dlr, store_sat, store_kwsession,
                                                  nullptr};

/* ---- element forms ---------------------------------------------------------- */

int persist_appendxml_int(vbuf_t *buf, const char *name, int value)
{
  // A zero is not written at all, so the reader finds no element and leaves the field as the new
  // record had it. A value of 5 for "lb" becomes the line " <lb>5</lb>" with a newline.
  if (buf == nullptr || name == nullptr || value == 0)
    return 0;
  char line[64];
  snprintf(line, sizeof line, "%d", value);
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  vbuf_appendbyte(buf, '>');
  vbuf_append(buf, line);
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
  return 0;
}

int persist_appendxml_time(vbuf_t *buf, const char *name, time_t value)
{
  if (buf == nullptr || name == nullptr || value == 0)
    return 0;
  char line[64];
  // The width of time_t differs between platforms, so it is widened to long long to match the
  // format.
  snprintf(line, sizeof line, "%lld", (long long)value);
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  vbuf_appendbyte(buf, '>');
  vbuf_append(buf, line);
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
  return 0;
}

int persist_appendxml_string(vbuf_t *buf, const char *name, const char *value)
{
  if (buf == nullptr || name == nullptr || value == nullptr || *value == '\0')
    return 0;
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  vbuf_appendbyte(buf, '>');
  // Only the value is escaped. The name is copied as it stands into both tags and must therefore
  // be a valid element name.
  vbuf_appendcdata(buf, value);
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
  return 0;
}

int persist_appendxml_vbuf(vbuf_t *buf, const char *name, const vbuf_t *value)
{
  if (buf == nullptr || name == nullptr || value == nullptr || value->len == 0)
    return 0;
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  vbuf_appendbyte(buf, '>');
  // The stored length is used rather than a terminating zero, so bytes after an embedded zero are
  // passed on too.
  vbuf_appendcdata2(buf, value->ptr, (int)value->len);
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
  return 0;
}

int persist_appendxml_vbuf_hex(vbuf_t *buf, const char *name, const vbuf_t *value)
{
  if (buf == nullptr || name == nullptr || value == nullptr || value->len == 0)
    return 0;
  vbuf_append(buf, " <");
  vbuf_append(buf, name);
  // This attribute is what hex_encoded looks for. It is honoured for the options of a "qe" and by
  // persist_parsexml_match_vbufp; the string and plain vbuf matchers would take the digits as the
  // text itself, so use this form only for fields read the first way.
  vbuf_append(buf, " encoding='hex'>");
  vbuf_appendhex2(buf, value->ptr, (int)value->len);
  vbuf_append(buf, "</");
  vbuf_append(buf, name);
  vbuf_append(buf, ">\n");
  return 0;
}

int persist_export_int(FILE *fp, const char *tag, int value)
{
  if (fp == nullptr || tag == nullptr || value == 0)
    return 0;
  // A 0 means only that stdio accepted the line. A full disk may not show until the stream is
  // flushed or closed, so the caller has to check that as well.
  return fprintf(fp, " <%s>%d</%s>\n", tag, value, tag) < 0 ? -1 : 0;
}

int persist_export_int64(FILE *fp, const char *tag, int64_t value)
{
  if (fp == nullptr || tag == nullptr || value == 0)
    return 0;
  return fprintf(fp, " <%s>%lld</%s>\n", tag, (long long)value, tag) < 0 ? -1 : 0;
}

int persist_export_time(FILE *fp, const char *tag, time_t value)
{
  // Shares the null and zero rules of the 64-bit form, so an unset time leaves no element.
  return persist_export_int64(fp, tag, (int64_t)value);
}

int persist_export_string(FILE *fp, const char *tag, const char *value)
{
  if (fp == nullptr || tag == nullptr || value == nullptr || *value == '\0')
    return 0;
  vbuf_t text;
  // The value is escaped into a temporary buffer first, since fprintf needs the finished text; the
  // buffer is freed whether or not the write succeeds.
  vbuf_init3(&text, 256, 256);
  vbuf_appendcdata(&text, value);
  int rc = fprintf(fp, " <%s>%s</%s>\n", tag, text.ptr, tag) < 0 ? -1 : 0;
  vbuf_freeptr(&text);
  return rc;
}

/* ---- element readers --------------------------------------------------------- */

long persist_parsexml_int(xmlNodePtr node)
{
  std::string text;
  if (node == nullptr || !element_text(node, &text))
    return 0;
  // Reading stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives 0;
  // a number out of range becomes the largest or smallest long. The caller gets no sign of any of
  // this, and most cast the result to a narrower type.
  return strtol(text.c_str(), nullptr, 10);
}

int persist_parsexml_match_string(xmlNodePtr node, const char *name, char **out)
{
  std::string text;
  // A different name and an empty text both give -1, so callers can chain these matchers with ||
  // until one returns 0. An empty element leaves the field's earlier value in place.
  if (out == nullptr || !is(node, name) || !element_text(node, &text) || text.empty())
    return -1;
  set_text(out, text);
  return 0;
}

int persist_parsexml_match_vbuf(xmlNodePtr node, const char *name, vbuf_t *out)
{
  std::string text;
  if (out == nullptr || !is(node, name) || !element_text(node, &text) || text.empty())
    return -1;
  set_vbuf(out, text);
  return 0;
}

// Returns 0 when the field was set, -1 when the element does not match or is empty, and -2 when it
// matches but its hexadecimal text is bad. In the last two cases the field is left as it was, so
// only -2 needs to be treated as an error.
int persist_parsexml_match_vbufp(xmlNodePtr node, const char *name, vbuf_t **out)
{
  std::string text;
  if (out == nullptr || !is(node, name) || !element_text(node, &text) || text.empty())
    return -1;
  if (hex_encoded(node)) {
    std::string bytes;
    if (!unhex(text, &bytes))
      return -2;
    text = bytes;
  }
  set_vbufp(out, text);
  return 0;
}

int persist_parsexml_qe(xmlNodePtr node, persist_xmlinfo_t *info)
{
  QE *qe = qe_create();
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE)
      continue;
    const char *tag = name_of(child);
    // These two are members of the record and not options, so they are taken out before option_key
    // looks at the tag.
    if (strcmp(tag, "holduntil") == 0) {
      qe->holduntil.tv_sec = (time_t)persist_parsexml_int(child);
      // The file holds whole seconds only.
      qe->holduntil.tv_usec = 0;
      continue;
    }
    if (strcmp(tag, "tries") == 0) {
      qe->tries = (int)persist_parsexml_int(child);
      continue;
    }
    int key = option_key(tag);
    if (key < 0) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: ignoring unknown key %s\n", "persist_parsexml_qe", tag);
      continue;
    }
    std::string value;
    // An unknown element is merely skipped, but a bad hexadecimal value discards this message and,
    // through the -1, ends the whole import.
    if (!element_value(child, info, "qe", &value)) {
      qe_free2(qe, 0);
      return -1;
    }
    // These three options are replaced, so a repeated element overrides the earlier one. The
    // others are added, so an option that occurs several times in the file is added once for each
    // occurrence, in file order.
    if (key == YRP_KEY_MSGTYPE || key == YRP_KEY_STATUS)
      qe_option_replace2(qe, key, value.data(), (int)value.size());
    else if (key == YRP_KEY_QPRIORITY)
      qe_option_replaceint(qe, key, atoi(value.c_str()));
    else
      qe_option_add2(qe, key, value.data(), (int)value.size());
  }
  // The sink owns the message from here, whatever it returns. Without a callback the record is
  // dropped and counts as read, so a sink may leave out kinds it does not want.
  return info->sink->qe != nullptr ? info->sink->qe(qe, info->sink->arg) : (qe_free2(qe, 0), 0);
}

int persist_parsexml_dlr(xmlNodePtr node, persist_xmlinfo_t *info)
{
  dlr_t *d = dlr_create();
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    // The matchers in the later conditions copy the value as they test, and the first to return 0
    // ends the chain. An element that fits nowhere falls through without a log entry. A bad number
    // cannot be noticed here, so only the sink can make this function fail.
    if (is(c, "status"))
      d->status = (dlrvalue_t)persist_parsexml_int(c);
    else if (is(c, "flags"))
      d->flags = (int)persist_parsexml_int(c);
    else if (is(c, "created"))
      d->created = (time_t)persist_parsexml_int(c);
    else if (is(c, "expires"))
      d->expires = (time_t)persist_parsexml_int(c);
    else if (is(c, "expired"))
      d->expired = (time_t)persist_parsexml_int(c);
    else if (is(c, "submitted"))
      d->submitted = (time_t)persist_parsexml_int(c);
    else if (is(c, "donets"))
      d->donets = (time_t)persist_parsexml_int(c);
    else if (is(c, "sourceaddrton"))
      d->sourceaddrin->ton = (yrp_addrton_t)persist_parsexml_int(c);
    else if (is(c, "sourceaddrnpi"))
      d->sourceaddrin->npi = (yrp_addrnpi_t)persist_parsexml_int(c);
    else if (is(c, "destaddrton"))
      d->destaddrin->ton = (yrp_addrton_t)persist_parsexml_int(c);
    else if (is(c, "destaddrnpi"))
      d->destaddrin->npi = (yrp_addrnpi_t)persist_parsexml_int(c);
    else if (persist_parsexml_match_vbuf(c, "sourceaddrin", &d->sourceaddrin->address) == 0 ||
             persist_parsexml_match_vbuf(c, "destaddrin", &d->destaddrin->address) == 0)
      continue;
    else if (persist_parsexml_match_string(c, "id", &d->id) == 0 ||
             persist_parsexml_match_string(c, "sourceaddr", &d->sourceaddr) == 0 ||
             persist_parsexml_match_string(c, "destaddr", &d->destaddr) == 0 ||
             persist_parsexml_match_string(c, "keyword", &d->keyword) == 0 ||
             persist_parsexml_match_string(c, "keywordin", &d->keywordin) == 0 ||
             persist_parsexml_match_string(c, "connectorname", &d->connectorname) == 0 ||
             persist_parsexml_match_string(c, "route", &d->route) == 0 ||
             persist_parsexml_match_string(c, "xusername", &d->xusername) == 0 ||
             persist_parsexml_match_string(c, "dlraddress", &d->dlraddress) == 0 ||
             persist_parsexml_match_string(c, "pluginarg", &d->pluginarg) == 0)
      continue;
  }
  return info->sink->dlr != nullptr ? info->sink->dlr(d, info->sink->arg) : (dlr_free(d), 0);
}

int persist_parsexml_sat(xmlNodePtr node, persist_xmlinfo_t *info)
{
  satentry_t *e = satentry_create();
  // The pool name and the key are not part of the entry; they are collected separately and passed
  // to the sink beside it.
  char *pool = nullptr;
  vbuf_t key;
  vbuf_init0(&key);
  int rc = 0;
  for (xmlNodePtr c = node->children; c != nullptr && rc == 0; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    if (is(c, "expire")) {
      e->expire = (time_t)persist_parsexml_int(c);
      continue;
    }
    // Mind the names: <destaddr> fills the key, while the entry's own destaddr comes from
    // <origdestaddr>.
    if (persist_parsexml_match_string(c, "pool", &pool) == 0 ||
        persist_parsexml_match_vbuf(c, "destaddr", &key) == 0 ||
        persist_parsexml_match_vbuf(c, "sourceaddr", &e->sourceaddr) == 0 ||
        persist_parsexml_match_vbuf(c, "sat_sourceaddr", &e->sat_sourceaddr) == 0 ||
        persist_parsexml_match_vbuf(c, "reference", &e->reference) == 0 ||
        persist_parsexml_match_vbuf(c, "username", &e->username) == 0 ||
        persist_parsexml_match_vbuf(c, "messageid", &e->messageid) == 0 ||
        persist_parsexml_match_vbuf(c, "origdestaddr", &e->destaddr) == 0)
      continue;
    // The table holds the addresses of this entry's buffer pointers, so it cannot be made static.
    struct {
      const char *name;
      vbuf_t **field;
    } const hexable[] = {{"route", &e->route},
                         {"references", &e->references},
                         {"origmessage", &e->origmessage},
                         {"sourcefullname", &e->sourcefullname},
                         {"destfullname", &e->destfullname},
                         {"subject", &e->subject}};
    for (const auto &h : hexable) {
      // A -1 only means that the element has another name or is empty, so it is passed over; the
      // outer loop ends at the first -2.
      if (persist_parsexml_match_vbufp(c, h.name, h.field) == -2) {
        xlog(XF_GENERAL + XL_ERROR, "%s: %s: <%s> of <sat> is not hexadecimal\n", "persist_importxml",
             info->name, h.name);
        rc = -1;
      }
    }
  }
  if (rc != 0) {
    satentry_free(e);
  } else if (info->sink->sat != nullptr) {
    // A missing <pool> reaches the sink as an empty name, not as null. The entry now belongs to
    // the sink, also when it reports a failure.
    rc = info->sink->sat(pool != nullptr ? pool : "", &key, e, info->now, info->sink->arg);
  } else {
    satentry_free(e);
  }
  // Both are freed on every path, so a sink that wants to keep the pool name or the key must copy
  // it.
  kjo_free(pool);
  vbuf_freeptr(&key);
  return rc;
}

int persist_parsexml_kwsession_set(xmlNodePtr node, persist_xmlinfo_t *info)
{
  // Set by persist_parsexml_keywordsession, which must also have given the session its target
  // before calling here.
  kwsession_t *s = info->session;
  long key = 0;
  bool have_value = false;
  std::string value;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
    // No test of the node type is needed in this loop, since is() is false for anything but an
    // element.
    if (is(c, "key")) {
      key = persist_parsexml_int(c);
    } else if (is(c, "value")) {
      std::string hex;
      element_text(c, &hex);
      // The value must be hexadecimal here even without an encoding attribute, unlike the options
      // of a "qe".
      have_value = unhex(hex, &value);
      if (!have_value) {
        xlog(XF_GENERAL + XL_ERROR, "%s: %s: a <set> value of a keyword session is not hexadecimal\n",
             "persist_importxml", info->name);
        return -1;
      }
    }
  }
  // The key starts at 0, so a missing <key> and one that is no number are both caught by the lower
  // bound. The order of key and value in the file does not matter, because the check waits until
  // all children are read.
  if (key <= 0 || key > 0xFFFF || !have_value) {
    xlog(XF_GENERAL + XL_ERROR, "%s: %s: a <set> of keyword session %s -> %s lacks its key or value\n",
         "persist_importxml", info->name, vbuf_notnull(&s->sourceaddr), vbuf_notnull(&s->destaddr));
    return -1;
  }
  yrp_option_add2pbuf2(&s->target->options, (int)key, value.data(), (int)value.size());
  return 0;
}

int persist_parsexml_keywordsession(xmlNodePtr node, persist_xmlinfo_t *info)
{
  kwsession_t *s = kwsession_create0();
  s->target = routetarget_create();
  // Defaults for a file that names neither value. With now at 1000000, expires becomes 1003600; a
  // <lifetime> in the file does not move it, only an <expires> does.
  s->lifetime = 3600;
  s->expires = info->now + s->lifetime;
  // Lends the session to the reader of the <set> children.
  info->session = s;
  int rc = 0;
  for (xmlNodePtr c = node->children; c != nullptr && rc == 0; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    std::string text;
    if (is(c, "expires")) {
      s->expires = (time_t)persist_parsexml_int(c);
    } else if (is(c, "lifetime")) {
      s->lifetime = (int)persist_parsexml_int(c);
    } else if (is(c, "lb")) {
      s->target->lb = (int)persist_parsexml_int(c);
    } else if (persist_parsexml_match_vbuf(c, "sourceaddr", &s->sourceaddr) == 0 ||
               persist_parsexml_match_vbuf(c, "destaddr", &s->destaddr) == 0 ||
               persist_parsexml_match_vbuf(c, "username", &s->target->username) == 0) {
      continue;
    } else if (is(c, "out") && element_text(c, &text) && !text.empty()) {
      // Each non-empty <out> adds one more entry to the target, so the element may be repeated.
      rle_addout(s->target, text.c_str(), QUZD_XMLFILE);
    } else if (is(c, "set")) {
      rc = persist_parsexml_kwsession_set(c, info);
    }
  }
  // Cleared before the session is freed or given away, so that info does not keep a pointer to a
  // session it no longer owns.
  info->session = nullptr;
  if (rc != 0) {
    kwsession_free2(s, 0);
    return rc;
  }
  if (info->sink->kwsession == nullptr) {
    kwsession_free2(s, 0);
    return 0;
  }
  return info->sink->kwsession(s, info->sink->arg);
}

// Reads the records in file order and stops at the first that fails. Those already handed to the
// sink stay there; nothing is rolled back. Elements of an unknown name keep rc at 0 and are
// skipped.
int persist_parsexml_quz(xmlNodePtr root, persist_xmlinfo_t *info)
{
  if (root == nullptr || info == nullptr || info->sink == nullptr)
    return -1;
  for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE)
      continue;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Got child `%s'\n", __func__, name_of(c));
    int rc = 0;
    if (is(c, "qe"))
      rc = persist_parsexml_qe(c, info);
    else if (is(c, "dlr"))
      rc = persist_parsexml_dlr(c, info);
    else if (is(c, "sat"))
      rc = persist_parsexml_sat(c, info);
    else if (is(c, "keywordsession"))
      rc = persist_parsexml_keywordsession(c, info);
    if (rc != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: %s: the import stopped at a <%s> (line %ld)\n", "persist_importxml",
           info->name, name_of(c), (long)xmlGetLineNo(c));
      // Any non-zero result becomes -1 here, which keeps the 1 of import_document reserved for a
      // wrong root element.
      return -1;
    }
  }
  return 0;
}

/* ---- whole documents --------------------------------------------------------- */

int persist_importxml_memory(const char *data, size_t len, const char *name,
                             const persist_import_sink_t *sink, time_t now)
{
  // xmlCtxtReadMemory takes its length as an int, so anything above 2147483647 bytes has to be
  // turned away before the cast below.
  if (data == nullptr || sink == nullptr || len > (size_t)INT32_MAX)
    return -1;
  if (name == nullptr)
    name = "XML document";
  Reader r;
  r.ctxt = xmlNewParserCtxt();
  if (r.ctxt == nullptr)
    return -1;
  // Parsing with a context of our own, and not with xmlReadMemory, keeps the error available for
  // the message in import_document.
  r.doc = xmlCtxtReadMemory(r.ctxt, data, (int)len, nullptr, nullptr, kParseOptions);
  return import_document(r, name, sink, now);
}

int persist_importxml_file(const char *path, const persist_import_sink_t *sink, time_t now)
{
  if (path == nullptr)
    return -1;
  vbuf_t text;
  vbuf_init3(&text, 4096, 65536);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // Stays -1 when the file cannot be opened or read. Otherwise it carries the result of the
  // import, including the 1 for a wrong root element.
  int rc = -1;
  if (fd >= 0 && vbuf_readfd(&text, fd) >= 0)
    rc = persist_importxml_memory(text.ptr, text.len, path, sink, now);
  else
    xlog(XF_GENERAL + XL_ERROR, "%s: could not read %s, errno %d\n", "persist_importxml", path, errno);
  // Closed only after the log call, because close may change the errno printed there.
  if (fd >= 0)
    close(fd);
  vbuf_freeptr(&text);
  return rc;
}

int persist_importxml(void)
{
  // This open is only a probe: without the file, the function returns before the message store is
  // opened or persistfiles is changed. persist_importxml_file opens the file again by its path.
  FILE *fp = fopen(QUZD_XMLFILE, "re");
  if (fp == nullptr) {
    xlog(XF_GENERAL + XL_INFO, "Can't open XML file '%s'\n", QUZD_XMLFILE);
    return -1;
  }
  fclose(fp);
  // The store must be open before the first record arrives, because store_qe asks it for an id and
  // saves into it.
  int r = qe_db_init();
  if (r != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: could not open the message store, qe_db_init returned %d\n",
         __func__, r);
    return -1;
  }
  // Set before the import so that the code guarded by this flag is active while records are
  // stored. It is not set back afterwards.
  persistfiles = 1;
  int rc = persist_importxml_file(QUZD_XMLFILE, &persist_store_sink, xgetsecs2(__func__));
  // A file that parsed but was no export imported nothing; the pools are
  // written all the same.
  if (rc >= 0)
    satpools_persistall();
  // The caller sees only success or failure: a wrong root element, which was let through to the
  // writing of the pools, is reported as -1 too.
  return rc == 0 ? 0 : -1;
}

} // extern "C"
