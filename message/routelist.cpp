/*
 * routelist.cpp - routing files: the registry that shares one parsed file
 * per name, the line grammar, and loading and refresh.
 *
 * A routelist_t lives from its first registration until shutdown; what a
 * refresh replaces is only its published set of lines, an immutable
 * pbuf_t of routelistentry_t held through a refcounter_t. Loading builds
 * a complete new set and publishes it with one swap; clearing publishes
 * nothing. A decision that still holds the old set keeps reading it
 * safely, and the set is freed at its last release. The registry map and
 * the `loaded` marks are guarded by routelist_lock.
 */
#include "routing.h"

#include <atomic>
#include <cstring>
#include <map>
#include <string>

#include "dynconf3.h"
#include "filterlist.h"
#include "kwsession.h"
#include "matcher.h"
#include "plugin.h"
#include "scoped.h"
#include "url.h"
#include "xlog.h"
#include "xstring.h"

namespace {

// Every hook empty: no connector, group or plugin exists.
constexpr routing_calls_t kNoCalls = {};
// Points to a table at all times, never to null, so callers test the single hooks and not the
// table.
std::atomic<const routing_calls_t *> calls_in_use{&kNoCalls};

mutex_t *routelist_lock;
// Owns the lists. An entry stays until shutdown, which is why the pointers handed out by
// routelist_load remain valid across a refresh.
std::map<std::string, routelist_t *> *registry;
// Borrowed from the registry; atomic so that routelist_global can read it without the lock.
std::atomic<routelist_t *> globalroutelist{nullptr};
// Goes up with each set read_list publishes, so a changed value tells that lines were replaced.
// Clearing a list does not count.
std::atomic<unsigned> generation{0};

// State of one loading pass. routelist_loadall uses the same one for several files: list and
// entries change per file, while allok stays false after the first failure.
struct parseinfo {
  bool allok = true;
  routelist_t *list = nullptr;
  pbuf_t *entries = nullptr; // the set being built
  // Three separate matchers, because an option list or a prefix file is matched while the results
  // of the line are still in use.
  regexp_matcher_t line{};
  regexp_matcher_t head{};
  regexp_matcher_t prefix{};
  int row = 0;
  std::string unknown; // a connector the line names that does not exist
};

// Runs at the last release of a replaced set, possibly at the end of a decision; the buffer frees
// each line through routelistentry_free.
void free_entries(void *p)
{
  pbuf_free(static_cast<pbuf_t *>(p));
}

void routeprefix_free(void *p)
{
  auto *rp = static_cast<routeprefix_t *>(p);
  if (rp == nullptr)
    return;
  kjo_free(rp->prefix);
  if (rp->re != nullptr)
    pcre2_code_free(rp->re);
  kjo_free(rp);
}

// The entry starts zeroed and with a target, so routelistentry_free can take it at any stage of
// parsing, and the option code can write to the target without a test.
routelistentry_t *routelistentry_create()
{
  auto *e = static_cast<routelistentry_t *>(kjo_calloc(1, sizeof(routelistentry_t)));
  vbuf_init0(&e->in);
  vbuf_init0(&e->filter.kw);
  vbuf_init0(&e->filter.kwdestaddr);
  vbuf_init0(&e->filter.destnetwork);
  e->target = routetarget_create();
  return e;
}

const char *filename_of(const parseinfo *info)
{
  return info->list != nullptr && info->list->filename != nullptr ? info->list->filename : "";
}

// Decides once, at load time, how rle_matchaddr will compare: a leading '/' means a regexp, one of
// * ? [ ] a wildcard, anything else plain text.
routeprefix_t *routeprefix_create(int option, const char *text)
{
  auto *rp = static_cast<routeprefix_t *>(kjo_calloc(1, sizeof(routeprefix_t)));
  rp->option = option;
  if (text[0] == '/') {
    std::string pattern;
    // Ties the pattern to the start of the address: "/46(70|73)" is compiled as "^46(70|73)", and
    // a '^' already written is not doubled.
    if (text[1] != '^')
      pattern.push_back('^');
    pattern.append(text + 1);
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    rp->re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0, &errcode,
                           &erroffset, nullptr);
    if (rp->re == nullptr) {
      PCRE2_UCHAR msg[256];
      pcre2_get_error_message(errcode, msg, sizeof msg);
      xlog(XF_GENERAL + XL_INFO, "%s: Parse error of routing regexp %s at %ld: %s\n", __func__, text,
           static_cast<long>(erroffset), reinterpret_cast<char *>(msg));
    }
  }
  if (rp->re == nullptr)
    rp->usewildcardmatch = strpbrk(text, "*?[]") != nullptr;
  // Stored as written, marks included: rle_matchaddr skips a leading '=' itself, and its trace can
  // print the text of a regexp.
  rp->prefix = xstrdup(text);
  rp->len = static_cast<int>(strlen(text));
  return rp;
}

void entry_addprefix(routelistentry_t *e, int option, const char *text)
{
  // Created with the first prefix; a line without the buffer matches nothing by prefix. The buffer
  // owns its prefixes.
  if (e->prefixes == nullptr)
    e->prefixes = pbuf_create(16, 0, routeprefix_free);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %d prefixes added so far, adding `%s'\n", __func__, pbuf_size(e->prefixes),
       text);
  pbuf_append(e->prefixes, routeprefix_create(option, text));
}

// The file reader passes one pointer to its callback, so the matchers and the line being filled
// travel together.
struct prefixfile_arg {
  parseinfo *info;
  routelistentry_t *entry;
};

// Adds one line of an '@' file to the entry. A line that does not fit is skipped and the answer is
// 0 in every case, so reading goes on to the end.
int prefixfile_line(void *arg, vbuf_t *line, int row)
{
  (void)row;
  auto *a = static_cast<prefixfile_arg *>(arg);
  if (matcher_match(&a->info->prefix, vbuf_tostring(line)) < 0)
    return 0;
  const char *text = matcher_result(&a->info->prefix, 2);
  if (text[0] == '\0')
    return 0;
  // Only '<' makes a source prefix; any other mark, or none, means destination.
  int option = matcher_result(&a->info->prefix, 1)[0] == '<' ? ROUTEPREFIX_SOURCE : ROUTEPREFIX_DEST;
  entry_addprefix(a->entry, option, text);
  return 0;
}

// The incoming connector: a pattern when the text has * . ? or [,
// anchored at the start of the name; else a connector that must exist.
bool routelistentry_setin(parseinfo *info, routelistentry_t *e, const char *text)
{
  // A dot is enough to make the text a pattern, so a name such as "smsc.a" is compiled and not
  // checked for existence.
  if (strpbrk(text, "*.?[") != nullptr) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Compiling regexp `%s'\n", __func__, text);
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    e->in_re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, PCRE2_ANCHORED, &errcode,
                             &erroffset, nullptr);
    if (e->in_re == nullptr) {
      PCRE2_UCHAR msg[1024];
      pcre2_get_error_message(errcode, msg, sizeof msg);
      xlog(XF_GENERAL + XL_INFO, "%s: Parse error of routing regexp %s in routing file `%s' at %ld: %s\n",
           __func__, text, filename_of(info), static_cast<long>(erroffset), reinterpret_cast<char *>(msg));
      return false;
    }
  } else {
    const routing_calls_t *calls = routing_calls();
    if (calls->getbyname == nullptr || calls->getbyname(text) == nullptr) {
      xlog(XF_GENERAL + XL_WARNING, "%s: Routing file `%s' has incoming connector `%s', which is not defined\n",
           __func__, filename_of(info), text);
      // Naming an unknown connector drops the line and also fails the loading pass, through this
      // field. A pattern that does not compile only drops the line.
      info->unknown = text;
      return false;
    }
  }
  // Kept for patterns as well: rle_match looks at in_re only when this text is not empty.
  vbuf_append(&e->in, text);
  return true;
}

// KEYWORD and WEAKKEYWORD values: destination pattern, colon, keyword
// with backslash escapes (\\ and \XX in hexadecimal).
bool routelist_parsekeyword(routelistentry_t *e, const char *value)
{
  // The first colon splits, so the keyword may contain more of them but the destination pattern
  // may not. "4670*:STOP\20NOW" gives the destination 4670* and the keyword "STOP NOW", as 20 is
  // the hexadecimal code of a space.
  const char *colon = strchr(value, ':');
  if (colon == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Syntax error %s\n", __func__, value);
    return false;
  }
  std::string kw;
  for (const char *p = colon + 1; *p != '\0'; p++) {
    if (*p != '\\') {
      kw.push_back(*p);
      continue;
    }
    if (p[1] == '\\') {
      kw.push_back('\\');
      p++;
      continue;
    }
    // The tests run left to right, so p[2] is not read when p[1] already ends the string.
    if (p[1] == '\0' || p[2] == '\0' || !isxdigit(static_cast<unsigned char>(p[1])) ||
        !isxdigit(static_cast<unsigned char>(p[2]))) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Syntax error, stray \\ in: %s\n", __func__, value);
      return false;
    }
    char hex[3] = {p[1], p[2], '\0'};
    kw.push_back(static_cast<char>(strtol(hex, nullptr, 16)));
    // Skips the two digits; the loop's own step takes the backslash.
    p += 2;
  }
  // The old values go only after the whole text has parsed. They are freed first because a line
  // may carry the option more than once, and the last one counts.
  vbuf_freeptr(&e->filter.kwdestaddr);
  vbuf_init0(&e->filter.kwdestaddr);
  vbuf_append2(&e->filter.kwdestaddr, value, static_cast<int>(colon - value));
  vbuf_freeptr(&e->filter.kw);
  vbuf_init0(&e->filter.kw);
  vbuf_append2(&e->filter.kw, kw.data(), static_cast<int>(kw.size()));
  xlog(XF_GENERAL + XL_DEBUG, "%s: added dest=`%s', kw=`%s'\n", __func__, vbuf_notnull(&e->filter.kwdestaddr),
       vbuf_notnull(&e->filter.kw));
  return true;
}

// Handles one token, either the bare LB or NAME=value. False makes the caller drop the whole line.
// A repeated option replaces its earlier value, but SET: values add up.
bool routelist_parseoption(parseinfo *info, routelistentry_t *e, const char *token)
{
  const char *file = filename_of(info);
  routetarget_t *t = e->target;
  if (strcmp(token, "LB") == 0) {
    t->lb = 1;
    // rle_getnext starts one past the last pick, so -1 makes the first message go to out 0.
    t->indexlastout = -1;
    return true;
  }
  const char *eq = strchr(token, '=');
  if (eq == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Syntax error in options, '=' missing, file=%s, row %d\n", __func__, file,
         info->row);
    return false;
  }
  // Option names are short keywords; a longer name cannot be one of them.
  if (eq - token > 255) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Unknown option %.255s, file=%s, row=%d\n", __func__, token, file, info->row);
    return false;
  }
  // Split at the first '=', so a value may hold more of them: "SET:x=a=b" sets x to "a=b".
  std::string name(token, static_cast<size_t>(eq - token));
  const char *value = eq + 1;
  if (name == "KEYWORD" || name == "WEAKKEYWORD") {
    if (!routelist_parsekeyword(e, value))
      return false;
    if (name == "WEAKKEYWORD")
      e->filter.flags |= ROUTEFILTER_WEAK;
  } else if (name == "DESTNETWORK") {
    vbuf_freeptr(&e->filter.destnetwork);
    vbuf_init0(&e->filter.destnetwork);
    vbuf_append(&e->filter.destnetwork, value);
    xlog(XF_GENERAL + XL_DEBUG, "%s: Require destination network %s\n", __func__, value);
  } else if (name == "USERNAME") {
    vbuf_freeptr(&t->username);
    vbuf_init0(&t->username);
    vbuf_append(&t->username, value);
  } else if (name == "KEYWORDSESSION") {
    // Text that is no number also gives 0, and the matching code opens a session only for a
    // lifetime above 0.
    e->filter.kwsessionlifetime = atoi(value);
    xlog(XF_GENERAL + XL_DEBUG, "%s: Keyword session %d\n", __func__, e->filter.kwsessionlifetime);
    if (e->filter.kwsessionlifetime == 0)
      xlog(XF_GENERAL + XL_INFO, "%s: Keyword session lifetime is 0, will be ignored, file=%s, row %d.\n",
           __func__, file, info->row);
  } else if (name == "URL") {
    // Parsed here so that a bad address is refused at load time. The text is kept too, since
    // routelist_apply_target builds each message's url from it.
    url_t *u = url_create(value);
    if (u == nullptr) {
      xlog(XF_GENERAL + XL_INFO, "%s: Address %s invalid url, file %s, row %d.\n", __func__, value, file,
           info->row);
      return false;
    }
    url_free(static_cast<url_t *>(t->url));
    t->url = u;
    kjo_free(t->urltext);
    t->urltext = xstrdup(value);
  } else if (name == "PLUGINARG") {
    kjo_free(t->pluginarg);
    t->pluginarg = xstrdup(value);
  } else if (name.compare(0, 4, "SET:") == 0) {
    std::string kwname = name.substr(4);
    yrp_kwh_t *kwh = yrp_getkwh(kwname.c_str());
    // A file may not set the key YRP_KEY_ID; such a line is dropped, as is one that sets an
    // unknown name.
    if (kwh != nullptr && kwh->key == YRP_KEY_ID) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Not allowed to set option %s, file=%s, row=%d\n", __func__,
           kwname.c_str(), file, info->row);
      return false;
    }
    if (kwh == nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Can't set unknown option %s, file=%s, row=%d\n", __func__, kwname.c_str(),
           file, info->row);
      return false;
    }
    if (t->options == nullptr)
      t->options = pbuf_create(4, 0, yrp_option_free);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: Will set option %s (%d) to `%s'\n", __func__, kwname.c_str(), kwh->key,
         value);
    // Appended, not replaced: two SET: options with the same key put both values on the message.
    pbuf_append(t->options, yrp_option_create_string(kwh->key, value, static_cast<int>(strlen(value))));
  } else {
    xlog(XF_GENERAL + XL_ERROR, "%s: Unknown option %s, file=%s, row=%d\n", __func__, name.c_str(), file,
         info->row);
    return false;
  }
  return true;
}

// Takes tokens off the front until the text ends or no longer fits the pattern; what is left then
// is ignored without an error.
bool parse_options(parseinfo *info, routelistentry_t *e, const char *text)
{
  while (*text != '\0') {
    if (matcher_match(&info->head, text) < 0)
      break;
    size_t whole = strlen(matcher_result(&info->head, 0));
    std::string token = matcher_result(&info->head, 1);
    // An empty match would leave text where it is, and the loop would not end.
    if (token.empty() || whole == 0)
      break;
    if (!routelist_parseoption(info, e, token.c_str()))
      return false;
    // Moves past the whole match, not just the token, so what the pattern takes around the token
    // is skipped too.
    text += whole;
  }
  return true;
}

// Notes the first name of an out list that is neither a connector nor a
// connector group.
void note_unknown_outs(parseinfo *info, const std::string &outs)
{
  // Without hooks every name counts as unknown, so routing_set_calls has to come before the files
  // are loaded.
  const routing_calls_t *calls = routing_calls();
  size_t start = 0;
  // Empty names are passed over: "a,,b" checks a and b. The position after the last name is one
  // beyond the size, which ends the loop.
  while (start <= outs.size() && info->unknown.empty()) {
    size_t comma = outs.find(',', start);
    if (comma == std::string::npos)
      comma = outs.size();
    std::string name = outs.substr(start, comma - start);
    if (!name.empty() && (calls->getbyname == nullptr || calls->getbyname(name.c_str()) == nullptr) &&
        (calls->group_get == nullptr || calls->group_get(name.c_str()) == nullptr))
      info->unknown = name;
    start = comma + 1;
  }
}

// One line of a routing file. Bad lines are logged and skipped (0); only
// a plugin line naming an unknown plugin stops the file (-1).
int routelist_parseline(void *arg, vbuf_t *line, int row)
{
  // Result groups 2 to 4 hold a plugin line (mark, name, options); groups 6 to 9 hold an ordinary
  // one (mark, match, outs, options).
  auto *info = static_cast<parseinfo *>(arg);
  info->row = row;
  const char *text = vbuf_tostring(line);
  if (matcher_match(&info->line, text) < 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Invalid format in file `%s' row %d: %s\n", __func__, filename_of(info), row,
         text);
    return 0;
  }
  regexp_matcher_t *m = &info->line;
  if (strcmp(matcher_result(m, 2), "!") == 0) {
    std::string name = matcher_result(m, 3);
    std::string options = matcher_result(m, 4);
    const routing_calls_t *calls = routing_calls();
    pluginusage_t *usage = calls->plugin_usage != nullptr ? calls->plugin_usage(name.c_str()) : nullptr;
    if (usage == nullptr) {
      xlog(XF_GENERAL + XL_ERROR, "%s: cannot find plugin `%s'\n", "routelist_set_plugin", name.c_str());
      // Makes read_list mark the pass as failed. The lines read before this one are published all
      // the same.
      return -1;
    }
    xlog(XF_GENERAL + XL_DEBUG, "%s: will call plugin `%s'\n", "routelist_set_plugin", name.c_str());
    routelistentry_t *e = routelistentry_create();
    // The entry now owns the usage; routelistentry_free hands it back through the
    // plugin_usage_free hook.
    e->plugin = usage;
    if (!parse_options(info, e, options.c_str())) {
      routelistentry_free(e);
      return 0;
    }
    pbuf_append(info->entries, e);
    return 0;
  }
  std::string match = matcher_result(m, 7);
  if (match.empty())
    return 0; // a blank match
  // Without a mark the group is empty and this is the end-of-string byte, which leads to the
  // default case: the match is an incoming connector.
  char mark = matcher_result(m, 6)[0];
  std::string outs = matcher_result(m, 8);
  std::string options = matcher_result(m, 9);
  routelistentry_t *e = routelistentry_create();
  bool ok = true;
  switch (mark) {
  case '%':
  case '>':
    entry_addprefix(e, ROUTEPREFIX_DEST, match.c_str());
    break;
  case '<':
    entry_addprefix(e, ROUTEPREFIX_SOURCE, match.c_str());
    break;
  case '@': {
    prefixfile_arg a{info, e};
    // Every prefix in the named file goes into this one entry, so a long file still counts as a
    // single line with a single target. The nested read uses its own matcher.
    config_read_with_row(match.c_str(), &a, prefixfile_line);
    break;
  }
  case '?':
    xlog(XF_GENERAL + XL_DEBUG2, "%s: parse condition line: `%s'\n", __func__, match.c_str());
    e->filter.conditions = conditions_parse(match.c_str());
    // A line without conditions, prefixes or incoming connector never
    // matches, which is what a condition line that does not parse must do.
    if (e->filter.conditions == nullptr)
      xlog(XF_GENERAL + XL_ERROR, "%s: can't parse condition line: %s\n", __func__, match.c_str());
    break;
  default:
    ok = routelistentry_setin(info, e, match.c_str());
    break;
  }
  if (ok) {
    // Reached only when the match was accepted, so unknown is still empty here and any name found
    // is an out. An unknown out does not drop the line.
    note_unknown_outs(info, outs);
    routelist_out_add(e->target, outs.c_str(), filename_of(info));
    ok = parse_options(info, e, options.c_str());
  }
  if (!info->unknown.empty()) {
    // The line stays as before (dropped or kept without that out), but the
    // loading pass fails: a configuration check and a start refuse it.
    xlog(XF_GENERAL + XL_ERROR, "%s: Routing file `%s' row %d names connector `%s', which does not exist\n",
         __func__, filename_of(info), row, info->unknown.c_str());
    info->allok = false;
    info->unknown.clear();
  }
  if (!ok) {
    routelistentry_free(e);
    return 0;
  }
  // The set takes ownership. Lines are kept in file order, which is the order of the scan, so an
  // earlier line gets the message before a later one.
  pbuf_append(info->entries, e);
  return 0;
}

// Stops at the first matcher that fails. The callers run parseinfo_destroy in that case too, on
// matchers that are still zeroed.
bool parseinfo_init(parseinfo *info)
{
  return matcher_init(&info->line, REGEXP_MATCHER_ROUTE_LIST) == 0 &&
         matcher_init(&info->head, REGEXP_MATCHER_LIST_HEAD) == 0 &&
         matcher_init(&info->prefix, REGEXP_MATCHER_ROUTE_PREFIX) == 0;
}

void parseinfo_destroy(parseinfo *info)
{
  matcher_destroy(&info->line);
  matcher_destroy(&info->head);
  matcher_destroy(&info->prefix);
}

// Reads one list into a new set and publishes it; under routelist_lock.
void read_list(parseinfo *info, routelist_t *list)
{
  // Set before reading, so a file that fails also counts as loaded and is not tried again until
  // routelist_clear resets the mark.
  list->loaded = 1;
  info->list = list;
  info->entries = pbuf_create(16, 0, routelistentry_free);
  int rc = config_read_with_row(list->filename, info, routelist_parseline);
  if (rc != 0)
    info->allok = false;
  // Published whatever rc says, with the lines that did parse. Decisions see the old set or the
  // complete new one, not a set half built.
  refcounter_set(list->entries, info->entries, free_entries);
  // The set belongs to the refcounter now, and this pass must not touch it again.
  info->entries = nullptr;
  info->list = nullptr;
  // Raised after the swap, so whoever sees the new number also finds the new lines.
  generation++;
}

// Withdraws the lines and marks the list for reading by the next routelist_loadall. The callers
// hold routelist_lock. The list itself stays registered, so pointers to it remain good.
void routelist_clear(routelist_t *list)
{
  refcounter_set(list->entries, nullptr, nullptr);
  list->loaded = 0;
}

void routelist_free(routelist_t *list)
{
  refcounter_free(list->entries);
  kjo_free(list->filename);
  kjo_free(list);
}

} // namespace

// A null table puts the empty one back. The table is not copied, so it must stay in place while it
// is in use. The release store pairs with the acquire in routing_calls, so a reader of the pointer
// sees the hooks filled in.
void routing_set_calls(const routing_calls_t *calls)
{
  calls_in_use.store(calls != nullptr ? calls : &kNoCalls, std::memory_order_release);
}

const routing_calls_t *routing_calls(void)
{
  return calls_in_use.load(std::memory_order_acquire);
}

// Works on a partly filled entry as well as on a complete one.
void routelistentry_free(void *p)
{
  auto *e = static_cast<routelistentry_t *>(p);
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->in);
  if (e->in_re != nullptr)
    pcre2_code_free(e->in_re);
  pbuf_free(e->prefixes);
  vbuf_freeptr(&e->filter.kw);
  vbuf_freeptr(&e->filter.kwdestaddr);
  vbuf_freeptr(&e->filter.destnetwork);
  pbuf_free(e->filter.conditions);
  if (e->plugin != nullptr) {
    // The hook is looked up at the moment of freeing, which may be long after the refresh if a
    // decision still held the set, so the table has to stay installed until then.
    const routing_calls_t *calls = routing_calls();
    if (calls->plugin_usage_free != nullptr)
      calls->plugin_usage_free(e->plugin);
  }
  routetarget_free(e->target);
  kjo_free(e);
}

// Keeps an existing lock and registry, so a second call loses nothing. routelist_load relies on
// this when it comes first and passes 0 to leave the sessions alone.
int routelist_init(int init_kwsessions)
{
  if (routelist_lock == nullptr)
    routelist_lock = mutex_create2("routelist_lock");
  if (registry == nullptr)
    registry = new std::map<std::string, routelist_t *>();
  return init_kwsessions ? kwsessions_init() : 0;
}

// No decision or load may be running: the lists are freed without taking the lock, and the lock
// goes last. The pointers are reset so that routelist_init can start again.
void routelist_shutdown(void)
{
  if (registry != nullptr) {
    for (auto &kv : *registry)
      routelist_free(kv.second);
    delete registry;
    registry = nullptr;
  }
  globalroutelist = nullptr;
  mutex_destroy(routelist_lock);
  routelist_lock = nullptr;
}

// Registers a name and reads nothing; the lines come with routelist_loadall or routelist_loadit.
// The same name gives the same list, so several users share one parsed file.
routelist_t *routelist_load(routelist_t *oldlist, const char *filename)
{
  // The old list is emptied, not freed, because others may share it. Given together with its own
  // file name, it comes back ready to be read again. The guard ends with this block, since the
  // lock is taken once more below.
  if (oldlist != nullptr) {
    mutex_guard guard(routelist_lock);
    routelist_clear(oldlist);
  }
  if (filename == nullptr)
    return nullptr;
  if (registry == nullptr)
    routelist_init(0);
  mutex_guard guard(routelist_lock);
  auto it = registry->find(filename);
  if (it != registry->end())
    return it->second;
  auto *list = static_cast<routelist_t *>(kjo_calloc(1, sizeof(routelist_t)));
  list->filename = xstrdup(filename);
  // Starts with no set, so a list that is registered but not loaded routes nothing.
  list->entries = refcounter_create(nullptr, nullptr);
  registry->emplace(filename, list);
  return list;
}

// Reads each list that is not marked loaded. Returns 1 if all of those went well, also when there
// was nothing to read, and 0 if one failed or a matcher could not be set up.
int routelist_loadall(void)
{
  parseinfo info;
  if (!parseinfo_init(&info)) {
    parseinfo_destroy(&info);
    return 0;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: loading routelists\n", __func__);
  {
    mutex_guard guard(routelist_lock);
    if (registry != nullptr)
      for (auto &kv : *registry)
        if (!kv.second->loaded)
          read_list(&info, kv.second);
  }
  parseinfo_destroy(&info);
  return info.allok ? 1 : 0;
}

int routelist_loadit(routelist_t *list)
{
  if (list == nullptr)
    return 0;
  parseinfo info;
  if (!parseinfo_init(&info)) {
    parseinfo_destroy(&info);
    return 0;
  }
  {
    mutex_guard guard(routelist_lock);
    // Tested under the lock, so of two callers at once only the first reads the file. A list
    // already loaded gives 1 without a read.
    if (!list->loaded) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: loading routelist from %s\n", __func__, list->filename);
      read_list(&info, list);
    }
  }
  parseinfo_destroy(&info);
  return info.allok ? 1 : 0;
}

// Empties every list, registers the file now configured as the global one, then reads them all
// again. Returns what routelist_loadall says.
int routelist_refresh(dynconf3_t *conf)
{
  {
    // The block ends the guard before routelist_load and routelist_loadall, which take the same
    // lock themselves.
    mutex_guard guard(routelist_lock);
    if (registry != nullptr)
      for (auto &kv : *registry)
        routelist_clear(kv.second);
  }
  vbuf_t *name = nullptr;
  dynconf3_get_string_value(conf, CONF_ROUTING, &name);
  // A missing or empty setting becomes nullptr, and routelist_load then returns no global list.
  const char *text = name != nullptr && vbuf_length(name) > 0 ? vbuf_tostring(name) : nullptr;
  routelist_t *global = routelist_load(nullptr, text);
  // text points into name, so this has to wait until routelist_load has made its own copies of the
  // file name.
  vbuf_destroy(name);
  globalroutelist = global;
  return routelist_loadall();
}

const char *routelist_filename(const routelist_t *list)
{
  return list != nullptr ? list->filename : nullptr;
}

routelist_t *routelist_global(void)
{
  return globalroutelist;
}

unsigned routelist_generation(void)
{
  return generation.load();
}

// Returns 1 when some line could send a message for this connector to another one. It looks at the
// lines of all registered lists and asks for no connector states.
int routelist_may_route_elsewhere(const connector_t *c)
{
  mutex_guard guard(routelist_lock);
  if (registry == nullptr)
    return 0;
  for (auto &kv : *registry) {
    refobj_t *hold = nullptr;
    const pbuf_t *entries = routelist_hold(kv.second, &hold);
    bool may = false;
    for (int i = 0; !may && i < pbuf_size(entries); i++) {
      const auto *e = static_cast<const routelistentry_t *>(pbuf_getat(entries, i));
      // What these lines do depends on the message, on a plugin or on earlier messages, so one of
      // them settles the answer for any connector.
      if (e->plugin != nullptr || pbuf_size(e->filter.conditions) > 0 || e->filter.kwsessionlifetime > 0) {
        may = true;
        break;
      }
      const pbuf_t *outs = e->target != nullptr ? e->target->outs : nullptr;
      // A single out leaves no alternative; the connector has to stand in a list of two or more.
      if (pbuf_size(outs) < 2)
        continue;
      for (int j = 0; j < pbuf_size(outs); j++)
        if (pbuf_getat(outs, j) == c)
          may = true;
    }
    // Done before the return below, so the hold is given back on both ways out of the loop.
    routelist_release(hold);
    if (may)
      return 1;
  }
  return 0;
}

// The set stays valid until routelist_release is called on hold. It may be nullptr, for a null or
// cleared list. The registry lock is not taken, so a decision does not wait for a file being read.
const pbuf_t *routelist_hold(routelist_t *list, refobj_t **hold)
{
  *hold = nullptr;
  if (list == nullptr)
    return nullptr;
  void *p = nullptr;
  *hold = refcounter_get(list->entries, &p);
  return static_cast<const pbuf_t *>(p);
}

// May free the whole set if it was replaced in the meantime, so nothing read from it, targets
// included, may be used afterwards.
void routelist_release(refobj_t *hold)
{
  refobj_release(hold);
}
