/*
 * connector_lists.cpp - the parsers of list-valued connector keys: prefix
 * replacements, substitutions, the incoming destination pattern, proxy
 * targets, local domains and IP addresses, plugins, URL handlers, address
 * pools, the event-log mask, the masquerading key and the error limit.
 *
 * Keys that may be repeated arrive as the list of all their values; each
 * value is parsed by itself and the results are joined in configuration
 * order. A parser that finds a value it cannot use says so and returns
 * NULL (or -1), and the configuration pass decides what that costs.
 */
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstring>
#include <string>

#include "registry/registry.h"
#include "config.h"
#include "connector_admin.h"
#include "scoped.h"
#include "connector_config.h"
#include "acl.h"
#include "listtype.h"
#include "plugin.h"
#include "refcount.h"
#include "refresh.h"
#include "sat.h"
#include "valueunit.h"
#include "xtime.h"

namespace {

const char *value_text(const pbuf_t *values, int i)
{
  return vbuf_notnull(static_cast<const vbuf_t *>(pbuf_getat(values, i)));
}

bool is_blank(char ch)
{
  // The cast matters: isspace is undefined for a negative char, which a byte above 127 becomes
  // where char is signed.
  return isspace((unsigned char)ch) != 0;
}

} // namespace

/* ---- prefix replacements ---- */

replace_t *replace_create(void)
{
  // Both strings are set up at once, so replace_destroy can take the entry wherever parsing stops,
  // even with only its old part filled.
  auto *r = static_cast<replace_t *>(kjo_calloc(1, sizeof(replace_t)));
  vbuf_init0(&r->oldstr);
  vbuf_init0(&r->newstr);
  return r;
}

// Takes a void pointer because the parser hands it to list_create2 as the destructor of entries.
// NULL is accepted, which the parser relies on when a value ends between two entries.
void replace_destroy(void *replace)
{
  auto *r = static_cast<replace_t *>(replace);
  if (r == nullptr)
    return;
  vbuf_freeptr(&r->oldstr);
  vbuf_freeptr(&r->newstr);
  kjo_free(r);
}

// Walks one value through three states: between entries, in the old part, in the new part. "00/+,
// 0/+46" yields "00" to "+" and then "0" to "+46". Unescaped blanks are dropped even inside a
// part, so "a b/c" yields "ab" to "c". Finished entries join *list, which may already hold those
// of earlier values.
void connector_parsereplaceentry(const char *value, list_t **list)
{
  enum { BETWEEN, OLD, NEW } state = BETWEEN;
  replace_t *entry = nullptr;
  auto finish = [&]() {
    // The function name is spelled out because __func__ inside a lambda would name the lambda's
    // own call operator.
    xlog(XF_GENERAL + XL_DEBUG, "%s: Add `%s' -> `%s'\n", "connector_parsereplaceentry",
         vbuf_notnull(&entry->oldstr), vbuf_notnull(&entry->newstr));
    if (*list == nullptr)
      *list = list_create2(LISTTYPE_LL, nullptr, replace_destroy, "connector_parsereplaceentry");
    if (*list != nullptr)
      list_insertx(*list, entry); // at the tail: entries apply in configuration order
    else
      replace_destroy(entry);
    // The entry now belongs to the list or is gone. Without this reset the replace_destroy after
    // the loop would free it again when a value ends in a separator, as in "a/b,".
    entry = nullptr;
  };
  for (const char *p = value != nullptr ? value : ""; *p != '\0'; p++) {
    char ch = *p;
    bool literal = false;
    // A backslash takes the next character as plain text, which is how a comma, slash or blank
    // gets into a part: "1\,2/3" yields "1,2" to "3". With nothing after it, the scan just ends.
    if (ch == '\\') {
      if (p[1] == '\0')
        break;
      ch = *++p;
      literal = true;
    }
    switch (state) {
    case BETWEEN:
      if (!literal && (ch == ',' || is_blank(ch)))
        break;
      entry = replace_create();
      // A slash right at the start opens an entry with an empty old part: "/46" yields "" to "46".
      if (!literal && ch == '/')
        state = NEW;
      else {
        vbuf_appendbyte(&entry->oldstr, ch);
        state = OLD;
      }
      break;
    case OLD:
      if (literal)
        vbuf_appendbyte(&entry->oldstr, ch);
      else if (ch == '/')
        state = NEW;
      else if (ch == ',') {
        // A comma before the slash means that no replacement was given, so the entry is dropped:
        // "12,3/4" yields only "3" to "4".
        xlog(XF_GENERAL + XL_DEBUG, "%s: Ignore `%s'\n", __func__, vbuf_notnull(&entry->oldstr));
        replace_destroy(entry);
        entry = nullptr;
        state = BETWEEN;
      } else if (!is_blank(ch))
        vbuf_appendbyte(&entry->oldstr, ch);
      break;
    case NEW:
      if (literal)
        vbuf_appendbyte(&entry->newstr, ch);
      else if (ch == ',' || ch == '/') {
        // A second slash ends an entry just as a comma does, so "a/b/c/d" yields "a" to "b" and
        // "c" to "d". The new part may be empty, as in "a/,".
        finish();
        state = BETWEEN;
      } else if (!is_blank(ch))
        vbuf_appendbyte(&entry->newstr, ch);
      break;
    }
  }
  // An entry still in its old part has no replacement: dropped.
  if (state == NEW)
    finish();
  else
    replace_destroy(entry);
}

list_t *connector_parsereplacelist(const pbuf_t *values)
{
  list_t *list = nullptr;
  for (int i = 0; i < pbuf_size(values); i++)
    connector_parsereplaceentry(value_text(values, i), &list);
  if (list != nullptr && list_size(list) == 0) {
    list_destroy(list);
    list = nullptr;
  }
  return list;
}

/* ---- substitutions and the destination pattern ---- */

sublist_t *connector_parseregexplist(const pbuf_t *values)
{
  sublist_t *list = nullptr;
  for (int i = 0; i < pbuf_size(values); i++) {
    const vbuf_t *v = static_cast<const vbuf_t *>(pbuf_getat(values, i));
    sublist_append(&list, vbuf_notnull(v), vbuf_length(v));
  }
  return list;
}

// Joins the values as alternatives of one pattern: "46" and "47|48" become "(46)|(47|48)". The
// brackets keep an alternation inside a value from mixing with its neighbours. NULL means either
// no values or a pattern that did not compile. The caller has to release the result.
struct pcre2_real_code_8 *connector_compile_regexplist(connector_t *connector, const pbuf_t *values)
{
  const char *name = connector_getname(connector);
  std::string pattern;
  for (int i = 0; i < pbuf_size(values); i++) {
    const char *v = value_text(values, i);
    CLOG(connector, XL_DEBUG, "%s valid destaddr `%s'", name, v);
    if (!pattern.empty())
      pattern += "|";
    pattern.append("(").append(v).append(")");
  }
  if (pattern.empty())
    return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Anchoring binds a match to the start of the subject but not to its end, so "(46)" also matches
  // a longer text that begins with 46.
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(), PCRE2_ANCHORED,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[1024];
    pcre2_get_error_message(error, message, sizeof message);
    CLOG(connector, XL_DEBUG, "%s compiled regexp `%s' failed: error `%s' at pos %ld", name, pattern.c_str(),
         reinterpret_cast<const char *>(message), (long)offset);
  }
  return code;
}

/* ---- proxy targets ---- */

void proxyentry_free(void *entry)
{
  auto *e = static_cast<proxyentry_t *>(entry);
  if (e == nullptr)
    return;
  kjo_free(e->name);
  kjo_free(e);
}

void proxy_clear(proxyconfig_t *proxy)
{
  if (proxy == nullptr)
    return;
  pbuf_free(proxy->entries);
  mutex_destroy(proxy->lock);
  kjo_free(proxy);
}

// Splits the part before the first slash into names at commas and blanks, and reads the rest as
// one option word. "a, b" gives two entries and PROXYCONFIG_MANY; "a,b/LB" gives two entries and
// only PROXYCONFIG_LB. Empty text gives NULL, but separators alone give a configuration without
// entries.
proxyconfig_t *proxy_parse(const char *text)
{
  if (text == nullptr || text[0] == '\0') {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: empty string, returning NULL\n", __func__);
    return nullptr;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: parse `%s'\n", __func__, text);
  auto *proxy = static_cast<proxyconfig_t *>(kjo_calloc(1, sizeof(proxyconfig_t)));
  proxy->lock = mutex_create_spinlock2(__func__);
  proxy->entries = pbuf_create(2, 0, proxyentry_free);
  const char *p = text;
  const char *slash = strchr(text, '/');
  const char *end = slash != nullptr ? slash : text + strlen(text);
  while (p < end) {
    while (p < end && (*p == ',' || isspace((unsigned char)*p)))
      p++;
    const char *start = p;
    while (p < end && *p != ',' && !isspace((unsigned char)*p))
      p++;
    if (p == start)
      continue;
    auto *e = static_cast<proxyentry_t *>(kjo_calloc(1, sizeof(proxyentry_t)));
    e->name = xstrndup(start, (int)(p - start));
    // The look-ahead only chooses the wording of the log line; the entry is the same either way.
    bool last = true;
    for (const char *q = p; q < end; q++)
      if (*q != ',' && !isspace((unsigned char)*q))
        last = false;
    xlog(XF_GENERAL + XL_DEBUG2, last ? "%s: add final entry for %s\n" : "%s: add entry for %s\n", __func__,
         e->name);
    pbuf_append(proxy->entries, e);
  }
  bool lb = false;
  if (slash != nullptr) {
    // The word must match exactly, case included. Another word sets no flag and is not reported,
    // and the entries are kept.
    std::string flags(slash + 1);
    if (flags == "LB") {
      proxy->flags |= PROXYCONFIG_LB;
      lb = true;
    } else if (flags == "MULTI")
      proxy->flags |= PROXYCONFIG_MULTI;
  }
  if (pbuf_size(proxy->entries) > 1 && !lb)
    proxy->flags |= PROXYCONFIG_MANY;
  return proxy;
}

/* ---- the event-log mask ---- */

int connector_parse_logdb_events(const char *text)
{
  // Each word stands for a group of bits, and the groups of several items are joined:
  // "CONNECT,LOGIN" gives 0x3 | 0xc = 0xf. ALL is -1, which sets every bit.
  static const struct {
    const char *word;
    int bits;
  } words[] = {{"CONNECT", 0x3}, {"LOGIN", 0xc}, {"MESSAGE", 0x3ff0}, {"ALL", -1}};
  int mask = 0;
  const char *p = text != nullptr ? text : "";
  while (*p != '\0') {
    while (*p == ' ' || *p == '\t')
      p++;
    const char *start = p;
    while (*p != '\0' && *p != ',')
      p++;
    // Each item is compared by its leading word.
    size_t n = 0;
    while (start + n < p && isalpha((unsigned char)start[n]))
      n++;
    // The length test keeps a shortened word such as "LOG" from matching LOGIN. A word that is not
    // in the table adds nothing.
    for (const auto &w : words)
      if (n == strlen(w.word) && strncmp(start, w.word, n) == 0)
        mask |= w.bits;
    // Without this step the scan would stay on the same comma for ever.
    if (*p == ',')
      p++;
  }
  return mask;
}

/* ---- local domains and addresses ---- */

pbuf_t *connector_parsedomains(const char *text)
{
  pbuf_t *list = nullptr;
  const char *p = text != nullptr ? text : "";
  while (*p != '\0') {
    while (*p != '\0' && (*p == ',' || is_blank(*p)))
      p++;
    const char *start = p;
    while (*p != '\0' && *p != ',' && !is_blank(*p))
      p++;
    if (p == start)
      continue;
    xlog(XF_GENERAL + XL_DEBUG, "%s: Add local domain %.*s\n", __func__, (int)(p - start), start);
    if (list == nullptr)
      list = pbuf_create(4, 0, nullptr);
    pbuf_append(list, xstrndup(start, (int)(p - start)));
  }
  return list;
}

// Reads addresses with an optional prefix length, separated by commas or blanks. Unlike
// connector_parsedomains it returns an empty list for empty text, since NULL means an error here.
// One bad item discards the whole list.
pbuf_t *connector_parseips(const char *text)
{
  const char *t = text != nullptr ? text : "";
  xlog(XF_GENERAL + XL_DEBUG2, "%s: parsing local ips `%s'\n", __func__, t);
  pbuf_t *list = pbuf_create(4, 0, nullptr);
  const char *p = t;
  while (*p != '\0') {
    if (*p == ',' || is_blank(*p)) {
      p++;
      continue;
    }
    const char *start = p;
    while (isxdigit((unsigned char)*p) || *p == '.' || *p == ':')
      p++;
    std::string address(start, (size_t)(p - start));
    int prefixlen = -1;
    // A slash counts only with a digit after it. Otherwise p stays on the slash and the check
    // below rejects the item: "ab/" is reported at position 2. Without a length prefixlen stays
    // -1, which keeps a plain address apart from one ending in "/0".
    if (*p == '/' && isdigit((unsigned char)p[1])) {
      p++;
      prefixlen = 0;
      while (isdigit((unsigned char)*p))
        prefixlen = prefixlen * 10 + (*p++ - '0');
    }
    if (address.empty() || (*p != '\0' && *p != ',' && !is_blank(*p))) {
      // Point at the character that does not belong.
      const char *bad = address.empty() ? start : p;
      xlog(XF_GENERAL + XL_ERROR, "%s: Parse error at pos %d in `%s'\n", __func__, (int)(bad - t), t);
      pbuf_free(list);
      return nullptr;
    }
    if (ipaccess_add(list, address.c_str(), prefixlen) != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Can't parse address %s\n", __func__, address.c_str());
      pbuf_free(list);
      return nullptr;
    }
  }
  return list;
}

/* ---- plugins ---- */

namespace {

struct pluginloadarg_t {
  // Stays 1 once a plugin has failed; the remaining ones are still tried and logged before
  // connector_loadplugins gives up the list.
  int fail;
  int flags; /* 0x1: a plugin routes before queueing */
  connector_t *connector;
  pbuf_t *list;
};

void connector_loadplugin(const std::string &item, pluginloadarg_t *state)
{
  // Only the first colon splits: "p:a:b" is plugin "p" with the argument "a:b". Without a colon
  // substr takes the whole item.
  size_t colon = item.find(':');
  std::string name = item.substr(0, colon);
  const char *cname = connector_getname(state->connector);
  http_pluginconfig_t *config = plugin_find(name.c_str());
  pluginusage_t *usage = config != nullptr && config->queue != nullptr ? pluginusage_create() : nullptr;
  if (usage == nullptr) {
    CLOG(state->connector, XL_ERROR, "Connector %s, can't load plugin %s", cname, name.c_str());
    state->fail = 1;
    return;
  }
  usage->pluginconfig = config;
  if (colon != std::string::npos) {
    usage->arg = xstrdup(item.c_str() + colon + 1);
    CLOG(state->connector, XL_DEBUG, "Connector `%s' uses plugin `%s' with arg `%s'", cname, name.c_str(),
         usage->arg);
  } else
    CLOG(state->connector, XL_DEBUG, "Connector `%s' uses plugin `%s'", cname, name.c_str());
  if (pluginconfig_have(config, PLUGIN_CALL_BEFORE_ROUTE))
    state->flags |= 0x1;
  pbuf_append(state->list, usage);
}

// Commas separate the items, so a plugin's argument cannot contain one. Blanks around an item are
// trimmed and empty items skipped: "a, ,b" loads "a" and "b".
void connector_loadpluginlist(const char *value, pluginloadarg_t *state)
{
  std::string all(value != nullptr ? value : "");
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b != std::string::npos)
      connector_loadplugin(item.substr(b, e - b + 1), state);
    if (comma == std::string::npos)
      break;
    start = comma + 1;
  }
}

} // namespace

pbuf_t *connector_loadplugins(connector_t *connector, const pbuf_t *values, int *flags)
{
  pluginloadarg_t state{0, 0, connector, pbuf_create(4, 0, pluginusage_xfree)};
  for (int i = 0; i < pbuf_size(values); i++)
    connector_loadpluginlist(value_text(values, i), &state);
  if (flags != nullptr)
    *flags = state.flags;
  // One failed plugin costs the connector the whole list. NULL is also the answer when no plugin
  // was named, so the result alone does not tell the two apart.
  if (state.fail || pbuf_size(state.list) == 0) {
    pbuf_free(state.list);
    return nullptr;
  }
  return state.list;
}

/* ---- URL handlers ---- */

void connector_parse_urlhandler(const char *value, pbuf_t **list)
{
  // Only the first two colons separate fields, so "a:b:c:d" gives the function "c:d". A value with
  // fewer than three fields still yields a record, which stays marked HTTP_PLUGINCONFIG_UNUSABLE.
  std::string v(value != nullptr ? value : "");
  std::string fields[3];
  int n = 0;
  size_t start = 0;
  while (n < 3) {
    size_t colon = n < 2 ? v.find(':', start) : std::string::npos;
    fields[n++] = v.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos)
      break;
    start = colon + 1;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: Got n=%d, prefix `%s', dllname `%s', func `%s'\n", __func__, n,
       fields[0].c_str(), fields[1].c_str(), fields[2].c_str());
  http_pluginconfig_t *record = http_pluginconfig_create();
  if (record == nullptr)
    return;
  std::string path = fields[1];
  if (!path.empty() && path[0] != '/')
    path = std::string(quzdir != nullptr ? quzdir : ".") + "/" + path;
  record->filename = xstrdup(path.c_str());
  record->funcname = xstrdup(fields[2].c_str());
  record->prefix = xstrdup(fields[0].c_str());
  record->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
  bool script = path.size() > 3 && path.compare(path.size() - 3, 3, ".pl") == 0;
  refobj_t *hold = nullptr;
  const vbuf_t *server = perl_server_hold(&hold);
  if (n == 3 && script && vbuf_length(server) > 0) {
    record->lang = HTTP_PLUGIN_LANG_YOZ;
    record->server = xstrdup(vbuf_tostring(server));
    record->flags &= ~HTTP_PLUGINCONFIG_UNUSABLE;
  } else if (n == 3) {
    if (script)
      xlog(XF_GENERAL + XL_ERROR, "%s: file %s is in perl which requires PERL_SERVER to be set\n", __func__,
           path.c_str());
    // A result other than 0 counts as success here, the reverse of ipaccess_add above.
    if (http_pluginconfig_open(record) != 0)
      record->flags &= ~HTTP_PLUGINCONFIG_UNUSABLE;
    dll_warn_if_writable(path.c_str());
  }
  // The reference is given back only now, after record->server got its own copy of the text.
  refobj_release(hold);
  if (*list == nullptr)
    *list = pbuf_create(4, 0, PBUF_NOFREE);
  pbuf_append(*list, record);
}

pbuf_t *connector_parse_urlhandlers(const pbuf_t *values)
{
  pbuf_t *list = nullptr;
  for (int i = 0; i < pbuf_size(values); i++)
    connector_parse_urlhandler(value_text(values, i), &list);
  return list;
}

/* ---- address pools ---- */

pbuf_t *connector_findsatpools(connector_t *connector, const pbuf_t *values)
{
  int n = pbuf_size(values);
  if (n == 0)
    return nullptr;
  // Entry i belongs to value i, because an unknown pool is stored as NULL; readers must test each
  // entry. The list does not own the pools.
  pbuf_t *list = pbuf_create(n, 0, PBUF_NOFREE);
  for (int i = 0; i < n; i++) {
    const char *name = value_text(values, i);
    satpool_t *pool = satpool_find(name);
    if (pool == nullptr)
      CLOG(connector, XL_INFO, "%s can't find SAT pool %s", connector_getname(connector), name);
    pbuf_append(list, pool); // an unknown pool still takes its place
  }
  return list;
}

/* ---- masquerading key and error limit ---- */

int connector_parse_masquerade(connector_t *connector, const char *text)
{
  const char *name = connector_getname(connector);
  std::string v(text != nullptr ? text : "");
  size_t colon = v.find(':');
  std::string key = v.substr(0, colon);
  int prefixlength = 0;
  if (key.size() != 5) {
    CLOG(connector, XL_ERROR, "Connector %s, MASQUERADE key must be 5 characters long.", name);
    return -1;
  }
  if (colon != std::string::npos) {
    const char *digits = v.c_str() + colon + 1;
    char *end = nullptr;
    long n = strtol(digits, &end, 10);
    // "abcde:" fails because no digit was read, "abcde:3x" because of what follows the number.
    // "abcde:3" passes with prefix length 3.
    if (end == digits || *end != '\0' || n < 0) {
      CLOG(connector, XL_ERROR, "Connector %s, MASQUERADE key has invalid length part.", name);
      return -1;
    }
    prefixlength = (int)n;
  }
  CLOG(connector, XL_DEBUG, "Connector %s uses masquerade key %s, with prefix length %d", name, key.c_str(),
       prefixlength);
  // The connector is touched only after both parts have passed, so a bad value leaves the former
  // key and length in force.
  kjo_free(connector->masqkey);
  connector->masqkey = xstrdup(key.c_str());
  connector->prefixlength = prefixlength;
  return 0;
}

int connector_parse_error_limit(connector_t *connector, const char *text)
{
  const char *name = connector_getname(connector);
  long vals[2] = {0, 0};
  int nvals = 0;
  char unit = '\0';
  if (dynconf_parse_rotate_values("ERROR_LIMIT", text, vals, &nvals, &unit) != 0) {
    CLOG(connector, XL_ERROR, "%s Can't parse ERROR_LIMIT value `%s'", name, text);
    return -1;
  }
  if (nvals != 2) {
    CLOG(connector, XL_ERROR, "%s ERROR_LIMIT value `%s' is not in the form `interval:maxcount'", name, text);
    return -1;
  }
  // The unit applies to the interval alone: values 5 and 20 with a unit factor of 60 give an
  // interval of 300 and a count of 20.
  connector->error_limit_interval = (int)(vals[0] * dynconf_time_unit(unit));
  connector->error_limit_maxcount = (int)vals[1];
  return 0;
}
