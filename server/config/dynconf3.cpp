/*
 * dynconf3.cpp - the configuration model: reading `server.cfg` and the
 * environment overrides into a configuration object, and the getters.
 *
 * An object is built complete (environment first, then the file, then the
 * test for mandatory keys) and is never changed afterwards, except for the
 * one-bit mark that an INHERIT loop through a section was reported. The
 * object in use (`current`) is replaced as a whole under `lock`, which also
 * serialises the readers that are given no object. `lock` is not recursive.
 *
 * Objects are reference counted (`refs`, atomic): the module holds the
 * object in use, builders and readers hold theirs, and whoever drops the
 * last hold frees it. A hold on `current` is taken under `lock`, so the
 * swap in dynconf3_use cannot free an object between the read of the
 * pointer and the count going up.
 *
 * Values sit in arrays indexed by CONF id; each used slot holds the values
 * of that key in the order they were set, so the single-value getters
 * return the first and the append getters all of them. Because the
 * environment is read before the file, an environment value is the first
 * value of its key and the file's values for that key are dropped.
 */
#include "dynconf3.h"

#include "matcher.h"
#include "mutex.h"
#include "scoped.h"
#include "xlog.h"
#include "xtime.h"
#include "yrp.h"
#include "url.h"
#include "xssl.h"
#include "xstring.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <arpa/inet.h>

extern char **environ;

namespace {

// The grammar of one `server.cfg` line. The match result (the highest
// participating group plus one) tells the line's form:
//   1 comment, 2 end of section, 4 start of section (groups 2, 3),
//   5 keyword and comment (4), 6 keyword, value and comment (4, 5),
//   7 keyword alone (6), 8 keyword and value (6, 7).
constexpr const char kLinePattern[] =
    "(?:^#.*)|(>(?:\\s+#.*)?)|(?:([A-Z]+)\\s+([^\\s]+)\\s+<(?:\\s+#.*)?)|"
    "(?:(?:([^=]+)(?:=(.*[^\\s]+))?)?(?:\\s+#.*))|(?:(?:([^=]+)(?:=(.*))?)?)";

// An environment override: 6 for QUZ_TYPE_NAME__KEY=VALUE (groups 2 to 5),
// 9 for QUZ_KEY=VALUE (groups 7, 8).
constexpr const char kEnvPattern[] = "(QUZ_([^_]+)_(.+)__([^=]+)=(.*))|(QUZ_([^=]+)=(.*))";

constexpr const char *kSectionWords[CONF_SECTION_COUNT] = {
    "", "CONNECTOR", "CONNECTORGROUP", "DB", "DOMAIN", "PLUGIN", "SATPOOL", "SERVICE"};

constexpr const char kConfigFile[] = "server.cfg";

// Module state, one instance per process (see dynconf3_init).
pbuf_t *entries = nullptr;
TCMAP *section_names[CONF_SECTION_COUNT] = {};
dynconf3_t *current = nullptr;
regexp_matcher_t matcher;
regexp_matcher_t env_matcher;
bool matchers_ready = false;
config_reader_t reader;
pbuf_t *env_lines = nullptr;
char **env_source = nullptr;
bool env_source_set = false;
mutex_t *lock = nullptr;
mutex_t *env_lock = nullptr;

/* ---- small helpers ------------------------------------------------------ */

conf_entry_t *entry_of(int name)
{
  return static_cast<conf_entry_t *>(pbuf_getat(entries, name));
}

const char *quzdir_or_default()
{
  return quzdir != nullptr ? quzdir : "/etc/quz";
}

// Keys whose values are credentials: never written to a log line.
bool is_secret_keyword(const char *keyword)
{
  return strstr(keyword, "PASSWORD") != nullptr || strcmp(keyword, "AUTHCODE") == 0 ||
         strcmp(keyword, "WAP_MACKEY") == 0;
}

// Why the last line was refused, for the operator's terminal: the log
// holds it too, but a start from the shell should say it where it is run.
thread_local std::string line_reason;

void note(int flags, const char *format, ...) __attribute__((format(printf, 2, 3)));
void note(int flags, const char *format, ...)
{
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  xlog(flags, "%s", text);
  line_reason = text;
}

// The path config_reader_read opens for a file name.
std::string config_path(const char *filename)
{
  if (filename[0] == '/')
    return filename;
  return std::string(quzdir_or_default()) + "/" + filename;
}

void entry_free(void *p)
{
  auto *e = static_cast<conf_entry_t *>(p);
  if (e == nullptr)
    return;
  vbuf_freeptr(&e->name);
  kjo_free(e);
}

void url_free_void(void *p)
{
  url_free(static_cast<url_t *>(p));
}

void value_free(void *p)
{
  auto *v = static_cast<conf_value_t *>(p);
  if (v == nullptr)
    return;
  vbuf_destroy(v->string_value);
  if (v->url_value != nullptr)
    refcounter_free(v->url_value);
  kjo_free(v);
}

void value_list_free(void *p)
{
  pbuf_free(static_cast<pbuf_t *>(p));
}

void values_init(pbuf_t *values)
{
  pbuf_init(values, 16, 0, value_list_free);
}

conf_value_t *first_value(const pbuf_t *values, int name)
{
  auto *list = static_cast<pbuf_t *>(pbuf_getat(values, name));
  return static_cast<conf_value_t *>(pbuf_getat(list, 0));
}

conf_section_t *section_create(dynconf3_t *conf, conf_section_no_t no)
{
  auto *s = static_cast<conf_section_t *>(kjo_calloc(1, sizeof(conf_section_t)));
  s->conf = conf;
  s->section_no = no;
  values_init(&s->values);
  return s;
}

void section_free(conf_section_t *s)
{
  if (s == nullptr)
    return;
  pbuf_destroy(&s->values);
  kjo_free(s);
}

conf_section_t *map_get_section(TCMAP *map, const char *name, int len)
{
  if (map == nullptr || name == nullptr)
    return nullptr;
  int size = 0;
  const void *v = tcmapget(map, name, len, &size);
  if (v == nullptr || size != (int)sizeof(conf_section_t *))
    return nullptr;
  conf_section_t *s;
  memcpy(&s, v, sizeof s);
  return s;
}

void conf_free(dynconf3_t *conf)
{
  if (conf == nullptr)
    return;
  pbuf_destroy(&conf->values);
  for (TCMAP *&map : conf->sections) {
    if (map == nullptr)
      continue;
    tcmapiterinit(map);
    int ksize = 0;
    while (const void *k = tcmapiternext(map, &ksize))
      section_free(map_get_section(map, static_cast<const char *>(k), ksize));
    tcmapdel(map);
    map = nullptr;
  }
  kjo_free(conf->current_section_name);
  pbuf_free(conf->files);
  kjo_free(conf);
}

void parser_reset(dynconf3_t *conf)
{
  kjo_free(conf->current_section_name);
  conf->current_section_name = nullptr;
  conf->current_section = nullptr;
  conf->name_map = section_names[CONF_SECTION_GENERAL];
}

/* ---- keyword lookup and value conversion -------------------------------- */

int lookup_exact(TCMAP *map, const char *keyword, int len)
{
  if (map == nullptr || len <= 0)
    return CONF_NO_NAME;
  int size = 0;
  const void *v = tcmapget(map, keyword, len, &size);
  if (v == nullptr || size != (int)sizeof(int32_t))
    return CONF_NO_NAME;
  int32_t id;
  memcpy(&id, v, sizeof id);
  return id;
}

// The CONF id of a keyword in the map in force. A keyword ending in an
// underscore and a number (KEY_1, KEY_2) is the keyword before it, so a
// key can be given several times under distinct names.
int dc3_get_name(TCMAP *map, const char *keyword)
{
  int len = (int)strlen(keyword);
  int id = lookup_exact(map, keyword, len);
  if (id != CONF_NO_NAME)
    return id;
  const char *us = strrchr(keyword, '_');
  if (us == nullptr)
    return CONF_NO_NAME;
  char *end = nullptr;
  errno = 0;
  (void)strtol(us + 1, &end, 0);
  if (*end != '\0')
    return CONF_NO_NAME;
  return lookup_exact(map, keyword, (int)(us - keyword));
}

// Reads a whole text as a long (base 0); false on trailing characters or a
// value at the limits of the type.
bool parse_long(const char *text, long *out)
{
  char *end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 0);
  if (*end != '\0' || v == LONG_MIN || v == LONG_MAX)
    return false;
  *out = v;
  return true;
}

// Checks that a file a key names can be read. A read-only open without
// access-time update is tried first so that reading the configuration
// leaves no trace; the kernel refuses that flag on files the process does
// not own, and such a file is then checked with a plain read-only open.
int open_for_check(const char *path)
{
  int fd = open(path, O_RDONLY | O_NOATIME | O_CLOEXEC);
  if (fd < 0 && errno == EPERM)
    fd = open(path, O_RDONLY | O_CLOEXEC);
  return fd;
}

std::string path_value(const char *text)
{
  std::string path;
  if (text[0] != '/') {
    path = quzdir_or_default();
    path += '/';
  }
  path += text;
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return path;
}

// The port of an address (or of one of its alternatives) that is a number
// but no TCP port; NULL when every port is fine. A name is left to the
// resolver.
const char *url_bad_port(const url_t *url)
{
  if (url == nullptr)
    return nullptr;
  const char *port = vbuf_notnull(&url->port);
  if (port[0] != '\0' && strspn(port, "0123456789") == strlen(port) &&
      (strlen(port) > 5 || strtol(port, nullptr, 10) > 65535))
    return port;
  if (port[0] == '-')
    return port;
  for (int i = 0; i < pbuf_size(url->alternatives); i++)
    if (const char *bad = url_bad_port(static_cast<const url_t *>(pbuf_getat(url->alternatives, i))))
      return bad;
  return nullptr;
}

// Converts and checks one value by the entry's type into v. 0 on success
// (also for the kinds stored with a substitute value), -1 when the value
// is refused. `text` is NULL for a keyword without value.
int conf_entry_set(const conf_entry_t *entry, const char *keyword, const char *text, conf_value_t *v)
{
  switch ((conf_type_t)entry->type) {
  case CONF_TYPE_ADDRESS: {
    v->string_value = vbuf_createbuf(text);
    url_t *url = url_create(text);
    if (url == nullptr) {
      vbuf_t masked; // an address may carry a password
      vbuf_init0(&masked);
      url_mask_text(text, &masked);
      xlog(XF_GENERAL + XL_ERROR, "%s: option `%s' has invalid address `%s'\n", __func__, keyword,
           vbuf_tostring(&masked));
      vbuf_freeptr(&masked);
    } else {
      // A port number above 65535 would be cut to 16 bits by the resolver
      // and name a port nobody configured.
      const char *bad = url_bad_port(url);
      if (bad != nullptr) {
        note(XF_GENERAL + XL_ERROR, "%s: option `%s' has port `%s', which is not a TCP port (0 to 65535)\n", __func__,
             keyword, bad);
        url_free(url);
        return -1;
      }
      v->url_value = refcounter_create(url, url_free_void);
    }
    return 0;
  }
  case CONF_TYPE_BOOLEAN:
    v->long_value = (text == nullptr || text[0] == '\0' || strcmp(text, "0") != 0) ? 1 : 0;
    return 0;
  case CONF_TYPE_CHARCODE: {
    int code = charcode_parse(text);
    if (code < 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: option `%s' has invalid value `%s'\n", __func__, keyword, text);
      code = 0;
    }
    v->long_value = code;
    return 0;
  }
  case CONF_TYPE_DATABASE_PROFILE:
  case CONF_TYPE_OPTIONAL_STRING:
  case CONF_TYPE_STRING:
  case CONF_TYPE_CONNECTOR_NAME:
    v->string_value = vbuf_createbuf(text != nullptr ? text : "");
    return 0;
  case CONF_TYPE_DIRECTORY_NAME:
  case CONF_TYPE_EXECUTABLE_FILE:
  case CONF_TYPE_FILE_NAME: {
    std::string path = path_value(text);
    if (entry->type != CONF_TYPE_DIRECTORY_NAME) {
      int fd = open_for_check(path.c_str());
      if (fd < 0) {
        int err = errno;
        note(XF_GENERAL + XL_ERROR, "%s: option `%s' refers to file `%s', which cannot be opened (errno=%d)\n",
             __func__, keyword, path.c_str(), err);
        return -1;
      }
      struct stat st;
      bool executable = fstat(fd, &st) == 0 && (st.st_mode & S_IXUSR);
      close(fd);
      if (entry->type == CONF_TYPE_EXECUTABLE_FILE && !executable) {
        note(XF_GENERAL + XL_ERROR, "%s: option `%s' refers to file `%s', which is not executable\n", __func__,
             keyword, path.c_str());
        return -1;
      }
    }
    v->string_value = vbuf_createbuf2(path.data(), (int)path.size());
    return 0;
  }
  case CONF_TYPE_FLOAT: {
    errno = 0;
    double d = strtod(text, nullptr);
    if (errno == ERANGE) {
      note(XF_GENERAL + XL_WARNING, "%s: option `%s' has invalid decimal value `%s'\n", __func__, keyword, text);
      return -1;
    }
    v->float_value = d;
    v->string_value = vbuf_createbuf(text);
    return 0;
  }
  case CONF_TYPE_INTEGER:
  case CONF_TYPE_NON_NEGATIVE_INTEGER:
  case CONF_TYPE_NON_ZERO_INTEGER:
  case CONF_TYPE_TON:
  case CONF_TYPE_NPI: {
    long n = 0;
    if (!parse_long(text, &n)) {
      note(XF_GENERAL + XL_WARNING, "%s: option `%s' has invalid integer value `%s'\n", __func__, keyword, text);
      return -1;
    }
    if ((entry->type == CONF_TYPE_NON_NEGATIVE_INTEGER && n < 0) ||
        (entry->type == CONF_TYPE_NON_ZERO_INTEGER && n == 0)) {
      note(XF_GENERAL + XL_ERROR, "%s: option `%s' has invalid integer value `%s'\n", __func__, keyword, text);
      return -1;
    }
    if ((entry->type == CONF_TYPE_TON || entry->type == CONF_TYPE_NPI) && (n < 0 || n > 255)) {
      note(XF_GENERAL + XL_ERROR, "%s: option `%s' has invalid integer value `%s' (parsed as %ld)\n", __func__,
           keyword, text, n);
      return -1;
    }
    v->long_value = n;
    return 0;
  }
  case CONF_TYPE_LOGLEVEL: {
    // An unknown name would quietly mean WARNING: a typo would hide the
    // lines the operator asked for.
    static const char *const kLevels[] = {"DEBUG2", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    bool known = false;
    for (const char *name : kLevels)
      known = known || strcmp(text, name) == 0;
    if (!known) {
      note(XF_GENERAL + XL_ERROR,
           "%s: option `%s' has invalid log level `%s' (DEBUG2, DEBUG, INFO, WARNING, ERROR or CRITICAL)\n", __func__,
           keyword, text);
      return -1;
    }
    v->long_value = getloglevelfromstr(text);
    return 0;
  }
  case CONF_TYPE_PORT: {
    long n = 0;
    if (!parse_long(text, &n)) {
      struct servent se, *result = nullptr;
      char buf[1024];
      if (getservbyname_r(text, "tcp", &se, buf, sizeof buf, &result) != 0 || result == nullptr) {
        note(XF_GENERAL + XL_WARNING, "%s: option `%s' has unrecognized port `%s'\n", __func__, keyword, text);
        return -1;
      }
      n = ntohs((uint16_t)result->s_port);
    }
    if (n < 0 || n > 65535) {
      note(XF_GENERAL + XL_ERROR, "%s: option `%s' has port `%s', which is not a TCP port (0 to 65535)\n", __func__,
           keyword, text);
      return -1;
    }
    v->long_value = n;
    return 0;
  }
  case CONF_TYPE_SSL_VERSION: {
    int version = ssl_version_by_name(text);
    if (version == 0) {
      note(XF_GENERAL + XL_ERROR, "%s: option `%s' has invalid value `%s'\n", __func__, keyword, text);
      return -1;
    }
    v->long_value = version;
    return 0;
  }
  case CONF_TYPE_STATUS: {
    int status = yrp_getstatus(text);
    if (status < 1) {
      xlog(XF_GENERAL + XL_ERROR, "%s: option `%s' has invalid value `%s'\n", __func__, keyword, text);
      status = YRP_STATUS_UNKNOWN;
    }
    v->long_value = status;
    return 0;
  }
  }
  return -1;
}

// Adds one keyword with its value (NULL: none) to the section the parser
// is in, or to the general values. 0 when the line is accepted.
int dc3_add_value(dynconf3_t *conf, const char *keyword, const char *text, bool from_env)
{
  int name = dc3_get_name(conf->name_map, keyword);
  conf_entry_t *entry = name != CONF_NO_NAME ? entry_of(name) : nullptr;
  if (entry == nullptr) {
    note(XF_GENERAL + XL_INFO, "%s: unknown keyword `%s'\n", __func__, keyword);
    return -1;
  }
  if (entry->importance == CONF_UNUSED) {
    xlog(XF_GENERAL + XL_INFO,
         "%s: keyword `%s' is no longer used and can safely be removed from the configuration\n", __func__,
         keyword);
    return 0;
  }
  if (xloglevel >= XL_DEBUG2) {
    // Address values carry "user:password@": show them masked too.
    vbuf_t shown;
    vbuf_init0(&shown);
    if (text != nullptr && is_secret_keyword(keyword))
      vbuf_append(&shown, "***");
    else if (text != nullptr)
      url_mask_text(text, &shown);
    xlog(XF_GENERAL + XL_DEBUG2, "%s: set `%s' (key %d) to `%s'\n", __func__, keyword, name,
         vbuf_tostring(&shown));
    vbuf_freeptr(&shown);
  }

  pbuf_t *values = conf->current_section != nullptr ? &conf->current_section->values : &conf->values;
  conf_value_t *first = first_value(values, name);
  if (!from_env && first != nullptr && (first->flags & CONF_VALUE_FROM_ENV)) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: Option `%s' already set from the environment\n", __func__, keyword);
    return 0;
  }
  if (text == nullptr && entry->type != CONF_TYPE_BOOLEAN && entry->type != CONF_TYPE_OPTIONAL_STRING) {
    note(XF_GENERAL + XL_WARNING, "%s: option `%s' cannot be empty\n", __func__, keyword);
    return -1;
  }

  auto *v = static_cast<conf_value_t *>(kjo_calloc(1, sizeof(conf_value_t)));
  if (conf_entry_set(entry, keyword, text, v) != 0) {
    value_free(v);
    return -1;
  }
  if (from_env)
    v->flags |= CONF_VALUE_FROM_ENV;
  else {
    v->file = conf->parse_file;
    v->row = conf->parse_row;
  }
  auto *list = static_cast<pbuf_t *>(pbuf_getat(values, name));
  if (list == nullptr) {
    list = pbuf_create(1, 0, value_free);
    pbuf_putat(values, name, list);
  }
  pbuf_append(list, v);
  return 0;
}

// Switches the parser to the section of that type word and name, creating
// it when absent. -1 for a type word that is not a section type.
int dc3_start_section(dynconf3_t *conf, const char *type, const char *name)
{
  int no = 0;
  for (int i = CONF_SECTION_CONNECTOR; i < CONF_SECTION_COUNT; i++)
    if (strcmp(type, kSectionWords[i]) == 0) {
      no = i;
      break;
    }
  if (no == 0)
    return -1;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: start section type `%s' named `%s'\n", __func__, type, name);
  int len = (int)strlen(name);
  conf_section_t *s = map_get_section(conf->sections[no], name, len);
  if (s == nullptr) {
    s = section_create(conf, (conf_section_no_t)no);
    tcmapput(conf->sections[no], name, len, &s, sizeof s);
  }
  kjo_free(conf->current_section_name);
  conf->current_section_name = xstrdup(name);
  conf->current_section = s;
  conf->name_map = section_names[no];
  return 0;
}

void dc3_end_section(dynconf3_t *conf)
{
  xlog(XF_GENERAL + XL_DEBUG2, "%s: end current section\n", __func__);
  parser_reset(conf);
}

int dc3_parse_form(dynconf3_t *conf, vbuf_t *line);

// The line callback of `server.cfg` and of the configuration directories.
// A refused line's reason goes to standard error before the reader's own
// line, which names the file and the row.
int dc3_parse_line(void *arg, vbuf_t *line, int row)
{
  auto *conf = static_cast<dynconf3_t *>(arg);
  conf->parse_row = row;
  line_reason.clear();
  int rc = dc3_parse_form(conf, line);
  if (rc != 0 && !line_reason.empty())
    fputs(line_reason.c_str(), stderr);
  return rc;
}

int dc3_parse_form(dynconf3_t *conf, vbuf_t *line)
{
  std::string keyword;
  switch (matcher_match(&matcher, vbuf_tostring(line))) {
  case 2:
    dc3_end_section(conf);
    return 0;
  case 4: {
    std::string type = matcher_result(&matcher, 2);
    std::string name = matcher_result(&matcher, 3);
    // Without its ">" the section before would swallow what follows it
    // (general keys given after it included).
    if (conf->current_section != nullptr) {
      note(XF_GENERAL + XL_ERROR, "%s: section `%s' begun on row %d is not closed with `>' before this section\n",
           __func__, conf->current_section_name != nullptr ? conf->current_section_name : "", conf->section_row);
      return -1;
    }
    int rc = dc3_start_section(conf, type.c_str(), name.c_str());
    if (rc != 0)
      note(XF_GENERAL + XL_ERROR, "%s: `%s' is not a section type\n", __func__, type.c_str());
    conf->section_row = conf->parse_row;
    return rc;
  }
  case 5:
    keyword = matcher_result(&matcher, 4);
    return dc3_add_value(conf, keyword.c_str(), nullptr, false);
  case 6: {
    keyword = matcher_result(&matcher, 4);
    std::string value = matcher_result(&matcher, 5);
    return dc3_add_value(conf, keyword.c_str(), value.c_str(), false);
  }
  case 7:
    keyword = matcher_result(&matcher, 6);
    return dc3_add_value(conf, keyword.c_str(), nullptr, false);
  case 8: {
    keyword = matcher_result(&matcher, 6);
    std::string value = matcher_result(&matcher, 7);
    return dc3_add_value(conf, keyword.c_str(), value.c_str(), false);
  }
  default:
    // A comment, or a line the grammar does not take: nothing to do.
    return 0;
  }
}

// Copies the "QUZ" entries of the environment once; later objects reuse
// them, so changes to the environment after start-up are never seen.
void env_collect()
{
  if (env_lines != nullptr)
    return;
  env_lines = pbuf_create(8, 0, nullptr);
  char **envp = env_source_set ? env_source : environ;
  for (char **e = envp; e != nullptr && *e != nullptr; e++)
    if (strncmp(*e, "QUZ", 3) == 0)
      pbuf_append(env_lines, xstrdup(*e));
}

// Applies every environment override to a new object. A failing value is
// logged and skipped; it never fails the object.
void env_apply(dynconf3_t *conf)
{
  mutex_guard guard(env_lock);
  env_collect();
  for (int i = 0; i < pbuf_size(env_lines); i++) {
    auto *line = static_cast<const char *>(pbuf_getat(env_lines, i));
    if (line == nullptr)
      continue;
    int rc = matcher_match(&env_matcher, line);
    if (rc == 6) {
      std::string type = matcher_result(&env_matcher, 2);
      std::string name = matcher_result(&env_matcher, 3);
      std::string key = matcher_result(&env_matcher, 4);
      std::string value = matcher_result(&env_matcher, 5);
      // Section names may hold "-", which an environment name cannot.
      std::string undashed;
      for (size_t from = 0;;) {
        size_t p = name.find("_DASH_", from);
        undashed.append(name, from, p == std::string::npos ? std::string::npos : p - from);
        if (p == std::string::npos)
          break;
        undashed.push_back('-');
        from = p + 6;
      }
      name = std::move(undashed);
      if (dc3_start_section(conf, type.c_str(), name.c_str()) == 0)
        dc3_add_value(conf, key.c_str(), value.c_str(), true);
      else
        xlog(XF_GENERAL + XL_INFO, "%s: unknown section type `%s' in env: `%s'\n", __func__, type.c_str(), line);
    } else if (rc == 9) {
      std::string key = matcher_result(&env_matcher, 7);
      std::string value = matcher_result(&env_matcher, 8);
      parser_reset(conf);
      dc3_add_value(conf, key.c_str(), value.c_str(), true);
    } else if (rc >= 0) {
      xlog(XF_GENERAL + XL_INFO, "%s: match returned unexpected value %d for env: `%s'\n", __func__, rc, line);
    }
  }
  parser_reset(conf);
}

// Every section of every type must hold its mandatory keys itself
// (inheritance is not followed). General keys are not checked.
bool mandatory_ok(dynconf3_t *conf)
{
  bool ok = true;
  for (int no = CONF_SECTION_CONNECTOR; no < CONF_SECTION_COUNT; no++) {
    TCLIST *names = tcmapkeys(conf->sections[no]);
    TCLIST *keywords = tcmapkeys(section_names[no]);
    for (int i = 0; i < tclistnum(names); i++) {
      int nsize = 0;
      auto *sname = static_cast<const char *>(tclistval(names, i, &nsize));
      conf_section_t *s = map_get_section(conf->sections[no], sname, nsize);
      for (int k = 0; k < tclistnum(keywords); k++) {
        int ksize = 0;
        auto *kw = static_cast<const char *>(tclistval(keywords, k, &ksize));
        int id = lookup_exact(section_names[no], kw, ksize);
        conf_entry_t *e = entry_of(id);
        if (e == nullptr || e->importance != CONF_MANDATORY || first_value(&s->values, id) != nullptr)
          continue;
        xlog(XF_GENERAL + XL_INFO, "%s: section `%s' is missing the mandatory option `%s'\n", __func__, sname,
             kw);
        ok = false;
      }
    }
    tclistdel(keywords);
    tclistdel(names);
  }
  return ok;
}

/* ---- INHERIT chains ------------------------------------------------------ */

// Walks from a section to its ancestors: only connector sections have a
// parent, named by the first INHERIT value. A parent not in the object ends
// the walk; a parent already visited ends it too, and the first time for
// that parent the loop is reported (once per section, whichever thread
// finds it). `visit` returns true to stop.
template <typename F> void walk_chain(conf_section_t *section, F visit)
{
  std::vector<conf_section_t *> visited;
  for (conf_section_t *s = section; s != nullptr;) {
    visited.push_back(s);
    if (visit(s))
      return;
    if (s->section_no != CONF_SECTION_CONNECTOR)
      return;
    conf_value_t *inherit = first_value(&s->values, CONF_CONNECTOR_INHERIT);
    if (inherit == nullptr || inherit->string_value == nullptr)
      return;
    const char *pname = vbuf_tostring(inherit->string_value);
    conf_section_t *parent = map_get_section(s->conf->sections[CONF_SECTION_CONNECTOR], pname,
                                             (int)vbuf_length(inherit->string_value));
    if (parent == nullptr)
      return;
    for (conf_section_t *seen : visited)
      if (seen == parent) {
        uint32_t before = __atomic_fetch_or(&parent->flags, CONF_SECTION_LOOP_REPORTED, __ATOMIC_RELAXED);
        if (!(before & CONF_SECTION_LOOP_REPORTED))
          xlog(XF_GENERAL + XL_ERROR, "%s: INHERIT loop detected for connector `%s'\n", __func__, pname);
        return;
      }
    s = parent;
  }
}

conf_value_t *chain_first_value(conf_section_t *section, int name)
{
  conf_value_t *found = nullptr;
  walk_chain(section, [&](conf_section_t *s) {
    found = first_value(&s->values, name);
    return found != nullptr;
  });
  return found;
}

void append_converted(const pbuf_t *list, conf_type_t type, pbuf_t *dest)
{
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *v = static_cast<conf_value_t *>(pbuf_getat(list, i));
    if (v == nullptr || v->string_value == nullptr)
      continue;
    if (type == CONF_TYPE_ADDRESS) {
      url_t *url = url_create(vbuf_tostring(v->string_value));
      if (url != nullptr)
        pbuf_append(dest, url);
    } else if (type == CONF_TYPE_STRING) {
      pbuf_append(dest, vbuf_createbuf2(vbuf_tostring(v->string_value), (int)vbuf_length(v->string_value)));
    }
  }
}

void foreach_section_locked(dynconf3_t *conf, conf_section_no_t no, dynconf3_section_func_t func, void *arg)
{
  if (no == CONF_SECTION_GENERAL) {
    // The general values seen as one section; it borrows the object's array.
    conf_section_t general{};
    general.conf = conf;
    general.section_no = CONF_SECTION_GENERAL;
    general.values = conf->values;
    func("general", &general, arg);
    return;
  }
  if (no < CONF_SECTION_GENERAL || no >= CONF_SECTION_COUNT)
    return;
  // A copy of the names: a callback may look sections up while we walk.
  TCLIST *names = tcmapkeys(conf->sections[no]);
  for (int i = 0; i < tclistnum(names); i++) {
    int size = 0;
    auto *name = static_cast<const char *>(tclistval(names, i, &size));
    conf_section_t *s = map_get_section(conf->sections[no], name, size);
    if (s != nullptr)
      func(name, s, arg);
  }
  tclistdel(names);
}

} // namespace

namespace {

// Reads one file into conf with the parser at the general keys; its values
// remember the file. A section still open at the end of the file is
// refused: its ">" is missing, and the keys after it went into it.
int read_config_file(dynconf3_t *conf, config_reader_t *r, const char *filename)
{
  std::string path = config_path(filename);
  if (conf->files == nullptr)
    conf->files = pbuf_create(2, 0, nullptr);
  char *kept = xstrdup(path.c_str());
  pbuf_append(conf->files, kept);
  conf->parse_file = kept;
  parser_reset(conf);
  int rc = config_reader_read(r, filename, conf);
  if (rc == 0 && conf->current_section != nullptr) {
    std::string text = std::string("read_config_file: section `") +
                       (conf->current_section_name != nullptr ? conf->current_section_name : "") + "' begun on row " +
                       std::to_string(conf->section_row) + " in file " + path + " is not closed with `>'\n";
    fputs(text.c_str(), stderr);
    xlog(XF_GENERAL + XL_ERROR, "%s", text.c_str());
    rc = -1;
  }
  conf->parse_file = nullptr;
  return rc;
}

} // namespace

/* ---- line files ---------------------------------------------------------- */

void config_reader_init(config_reader_t *reader_, config_linereader_t linereader, int flags)
{
  if (reader_ == nullptr)
    return;
  reader_->flags = flags;
  reader_->linereader = linereader;
  reader_->linereader_with_row = nullptr;
}

void config_reader_init_with_row(config_reader_t *reader_, config_linereader_with_row_t linereader, int flags)
{
  if (reader_ == nullptr)
    return;
  reader_->flags = flags;
  reader_->linereader = nullptr;
  reader_->linereader_with_row = linereader;
}

int config_reader_read(config_reader_t *reader_, const char *filename, void *conf)
{
  if (reader_ == nullptr || filename == nullptr)
    return 0;
  char path[4096];
  if (filename[0] == '/')
    snprintf(path, sizeof path, "%s", filename);
  else
    snprintf(path, sizeof path, "%s/%s", quzdir_or_default(), filename);

  FILE *fp = fopen(path, "re");
  if (fp == nullptr) {
    if (reader_->flags & CONFIG_READER_MISSING_OK)
      return 0;
    xlog(XF_GENERAL + XL_DEBUG, "%s: Could not load config file '%s'\n", __func__, path);
    return -1;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: Reading `%s'\n", __func__, path);

  vbuf_t line;
  vbuf_init0(&line);
  int row = 0;
  int rc = 0;
  while (vbuf_gets(&line, fp) >= 0) {
    row++;
    // No setting holds a NUL byte; reading the line up to it would take a
    // value the file does not state.
    if (memchr(line.ptr, '\0', line.len) != nullptr) {
      fprintf(stderr, "%s: NUL byte on row %d in file %s\n", __func__, row, path);
      xlog(XF_GENERAL + XL_ERROR, "%s: NUL byte on row %d in file %s\n", __func__, row, path);
      rc = -1;
      break;
    }
    if (!(reader_->flags & CONFIG_READER_KEEP_COMMENTS)) {
      const char *hash = static_cast<const char *>(memchr(line.ptr, '#', line.len));
      if (hash != nullptr)
        vbuf_truncateat(&line, hash);
    }
    vbuf_chop_all(&line, " \t\r\n\v\f");
    if (vbuf_length(&line) == 0)
      continue;
    if (reader_->linereader != nullptr)
      rc = reader_->linereader(conf, &line);
    else if (reader_->linereader_with_row != nullptr)
      rc = reader_->linereader_with_row(conf, &line, row);
    if (rc != 0) {
      fprintf(stderr, "%s: Parse failed on row %d in file %s: `%s'\n", __func__, row, path, vbuf_tostring(&line));
      xlog(XF_GENERAL + XL_WARNING, "%s: Parse failed on row %d in file %s: `%s'\n", __func__, row, path,
           vbuf_tostring(&line));
      break;
    }
  }
  vbuf_freeptr(&line);
  fclose(fp);
  return rc;
}

int config_read(const char *filename, void *conf, config_linereader_t linereader)
{
  config_reader_t r;
  config_reader_init(&r, linereader, 0);
  return config_reader_read(&r, filename, conf);
}

int config_read_with_row(const char *filename, void *conf, config_linereader_with_row_t linereader)
{
  config_reader_t r;
  config_reader_init_with_row(&r, linereader, 0);
  return config_reader_read(&r, filename, conf);
}

/* ---- keyword table ------------------------------------------------------- */

void dc3_add_entry(conf_section_no_t section_no, const char *keyword, conf_name_t name, conf_type_t type,
                   conf_importance_t importance)
{
  if (entries == nullptr || keyword == nullptr || section_no < 0 || section_no >= CONF_SECTION_COUNT)
    return;
  auto *e = static_cast<conf_entry_t *>(kjo_calloc(1, sizeof(conf_entry_t)));
  e->type = type;
  e->importance = importance;
  vbuf_init0(&e->name);
  vbuf_append(&e->name, keyword);
  pbuf_putat(entries, name, e);
  int32_t id = name;
  tcmapput(section_names[section_no], keyword, (int)strlen(keyword), &id, sizeof id);
}

conf_name_t dynconf3_find_keyword(conf_section_no_t section_no, const char *keyword)
{
  if (keyword == nullptr || (int)section_no < 0 || section_no >= CONF_SECTION_COUNT)
    return CONF_NO_NAME;
  return (conf_name_t)dc3_get_name(section_names[section_no], keyword);
}

const char *dynconf3_get_keyname(conf_name_t name)
{
  conf_entry_t *e = entry_of(name);
  return e != nullptr ? vbuf_tostring(&e->name) : nullptr;
}

/* ---- setup and lifetime -------------------------------------------------- */

void dynconf3_init(void)
{
  if (lock != nullptr)
    return;
  lock = mutex_create2(__func__);
  env_lock = mutex_create2(__func__);
  for (TCMAP *&map : section_names)
    map = tcmapnew();
  {
    mutex_guard guard(lock);
    entries = pbuf_create(CONF_NAME_COUNT + 1, 0, entry_free);
    dc3_init_tables();
  }
  matchers_ready = matcher_init_regexp(&matcher, kLinePattern) == 0 &&
                   matcher_init_regexp(&env_matcher, kEnvPattern) == 0;
  config_reader_init_with_row(&reader, dc3_parse_line, CONFIG_READER_KEEP_COMMENTS);
}

void dynconf3_set_environment(char **envp)
{
  if (env_lock != nullptr)
    mutex_lock(env_lock);
  env_source = envp;
  env_source_set = true;
  pbuf_free(env_lines);
  env_lines = nullptr;
  if (env_lock != nullptr)
    mutex_unlock(env_lock);
}

dynconf3_t *dynconf3_new(void)
{
  if (lock == nullptr || !matchers_ready)
    return nullptr;
  auto *conf = static_cast<dynconf3_t *>(kjo_calloc(1, sizeof(dynconf3_t)));
  values_init(&conf->values);
  for (TCMAP *&map : conf->sections)
    map = tcmapnew();
  parser_reset(conf);

  env_apply(conf);
  parser_reset(conf);

  int rc;
  {
    mutex_guard guard(lock);
    rc = read_config_file(conf, &reader, kConfigFile);
  }
  parser_reset(conf);
  if (rc != 0 || !mandatory_ok(conf)) {
    conf_free(conf);
    return nullptr;
  }
  conf->refs = 1;
  return conf;
}

int dynconf3_parsefile(dynconf3_t *conf, const char *filename, int missing_ok)
{
  if (conf == nullptr || filename == nullptr || lock == nullptr)
    return -1;
  config_reader_t r;
  config_reader_init_with_row(&r, dc3_parse_line,
                              CONFIG_READER_KEEP_COMMENTS | (missing_ok ? CONFIG_READER_MISSING_OK : 0));
  mutex_guard guard(lock);
  parser_reset(conf);
  int rc = read_config_file(conf, &r, filename);
  parser_reset(conf);
  return rc;
}

void dynconf3_use(dynconf3_t *conf)
{
  if (conf == nullptr || lock == nullptr)
    return;
  dynconf3_t *old = nullptr;
  {
    mutex_guard guard(lock);
    if (current != conf)
      old = current;
    conf->activated_at = xgetsecs2(__func__);
    __atomic_store_n(&current, conf, __ATOMIC_RELEASE);
  }
  dynconf3_release(old);
}

void dynconf3_discard(dynconf3_t *conf)
{
  if (conf == nullptr)
    return;
  // The object in use is released only by its successor or at shutdown.
  if (lock != nullptr) {
    mutex_guard guard(lock);
    if (conf == current)
      return;
  }
  dynconf3_release(conf);
}

dynconf3_t *dynconf3_hold(void)
{
  if (lock == nullptr)
    return nullptr;
  mutex_guard guard(lock);
  if (current != nullptr)
    __atomic_add_fetch(&current->refs, 1, __ATOMIC_RELAXED);
  return current;
}

void dynconf3_release(dynconf3_t *conf)
{
  if (conf == nullptr)
    return;
  // Acquire-release, so that everything read through the object happens
  // before the thread that drops the last hold frees it.
  if (__atomic_sub_fetch(&conf->refs, 1, __ATOMIC_ACQ_REL) == 0)
    conf_free(conf);
}

void dynconf3_destroy(void)
{
  if (lock == nullptr)
    return;
  dynconf3_t *old = nullptr;
  {
    mutex_guard guard(lock);
    pbuf_free(entries);
    entries = nullptr;
    old = current;
    __atomic_store_n(&current, nullptr, __ATOMIC_RELEASE);
  }
  dynconf3_release(old);
  pbuf_free(env_lines);
  env_lines = nullptr;
  for (TCMAP *&map : section_names) {
    tcmapdel(map);
    map = nullptr;
  }
  matcher_destroy(&matcher);
  matcher_destroy(&env_matcher);
  matchers_ready = false;
  mutex_destroy(env_lock);
  env_lock = nullptr;
  mutex_destroy(lock);
  lock = nullptr;
}

time_t dynconf3_activated_at(void)
{
  // A hold: a refresh on another thread may replace and free the object
  // between reading the pointer and reading the time.
  dynconf3_t *c = dynconf3_hold();
  time_t t = c != nullptr ? c->activated_at : 0;
  dynconf3_release(c);
  return t;
}

/* ---- general getters ----------------------------------------------------- */

long dynconf3_get_long_value(dynconf3_t *conf, conf_name_t name, long defval)
{
  if (conf != nullptr) {
    conf_value_t *v = first_value(&conf->values, name);
    return v != nullptr ? (long)v->long_value : defval;
  }
  if (lock == nullptr)
    return defval;
  mutex_guard guard(lock);
  conf_value_t *v = current != nullptr ? first_value(&current->values, name) : nullptr;
  return v != nullptr ? (long)v->long_value : defval;
}

double dynconf3_get_float_value(dynconf3_t *conf, conf_name_t name, double defval)
{
  if (conf != nullptr) {
    conf_value_t *v = first_value(&conf->values, name);
    return v != nullptr ? v->float_value : defval;
  }
  if (lock == nullptr)
    return defval;
  mutex_guard guard(lock);
  conf_value_t *v = current != nullptr ? first_value(&current->values, name) : nullptr;
  return v != nullptr ? v->float_value : defval;
}

void dynconf3_get_string_value(dynconf3_t *conf, conf_name_t name, vbuf_t **vp)
{
  if (vp == nullptr)
    return;
  if (*vp == nullptr)
    *vp = vbuf_create(0, 0);
  else
    vbuf_init(*vp);
  if (conf == nullptr || lock == nullptr)
    return;
  mutex_guard guard(lock);
  conf_value_t *v = first_value(&conf->values, name);
  if (v != nullptr && v->string_value != nullptr)
    vbuf_appendbuf(*vp, v->string_value);
}

refcounter_t *dynconf3_get_url_value(dynconf3_t *conf, conf_name_t name)
{
  if (conf == nullptr || lock == nullptr)
    return nullptr;
  mutex_guard guard(lock);
  conf_value_t *v = first_value(&conf->values, name);
  return v != nullptr ? v->url_value : nullptr;
}

void dynconf3_append_pbuf(dynconf3_t *conf, conf_name_t name, conf_type_t type, pbuf_t *dest)
{
  if (conf == nullptr || dest == nullptr || lock == nullptr)
    return;
  mutex_guard guard(lock);
  append_converted(static_cast<pbuf_t *>(pbuf_getat(&conf->values, name)), type, dest);
}

/* ---- sections ------------------------------------------------------------ */

conf_section_t *dynconf3_find_section_locked(dynconf3_t *conf, conf_section_no_t section_no, const char *name)
{
  if (conf == nullptr || name == nullptr || section_no < 0 || section_no >= CONF_SECTION_COUNT)
    return nullptr;
  return map_get_section(conf->sections[section_no], name, (int)strlen(name));
}

conf_section_t *dynconf3_find_section(dynconf3_t *conf, conf_section_no_t section_no, const char *name)
{
  if (lock == nullptr)
    return nullptr;
  mutex_guard guard(lock);
  return dynconf3_find_section_locked(conf, section_no, name);
}

long dynconf3_section_get_long_value_or_empty(conf_section_t *section, conf_name_t name, long defval, int *found)
{
  conf_value_t *v = section != nullptr ? chain_first_value(section, name) : nullptr;
  if (found != nullptr)
    *found = v != nullptr ? 1 : 0;
  return v != nullptr ? (long)v->long_value : defval;
}

long dynconf3_section_get_long_value(conf_section_t *section, conf_name_t name, long defval)
{
  return dynconf3_section_get_long_value_or_empty(section, name, defval, nullptr);
}

long dynconf3_section_get_long_value_without_inheritance(conf_section_t *section, conf_name_t name, long defval)
{
  if (section == nullptr)
    return defval;
  conf_value_t *v = first_value(&section->values, name);
  return v != nullptr ? (long)v->long_value : defval;
}

void dynconf3_section_get_string_value_or_empty(conf_section_t *section, conf_name_t name, vbuf_t **vp,
                                                int *found)
{
  conf_value_t *v = section != nullptr ? chain_first_value(section, name) : nullptr;
  if (found != nullptr)
    *found = v != nullptr ? 1 : 0;
  if (vp == nullptr)
    return;
  if (*vp != nullptr)
    vbuf_init(*vp);
  if (v == nullptr)
    return;
  if (*vp == nullptr)
    *vp = vbuf_create(0, 0);
  if (v->string_value != nullptr)
    vbuf_appendbuf(*vp, v->string_value);
}

void dynconf3_section_get_string_value(conf_section_t *section, conf_name_t name, vbuf_t **vp)
{
  dynconf3_section_get_string_value_or_empty(section, name, vp, nullptr);
}

char *dynconf3_section_get_string_value_or(conf_section_t *section, conf_name_t name, vbuf_t *default_value,
                                           vbuf_t **bufp)
{
  vbuf_t *local = nullptr;
  vbuf_t **vp = bufp != nullptr ? bufp : &local;
  dynconf3_section_get_string_value(section, name, vp);
  char *result = nullptr;
  if (*vp != nullptr && vbuf_length(*vp) > 0)
    result = vbuf_steal(*vp);
  else if (default_value != nullptr && vbuf_length(default_value) > 0)
    result = xstrndup(vbuf_tostring(default_value), (int)vbuf_length(default_value));
  vbuf_destroy(local);
  return result;
}

refcounter_t *dynconf3_section_get_url_value(conf_section_t *section, conf_name_t name)
{
  conf_value_t *v = section != nullptr ? chain_first_value(section, name) : nullptr;
  return v != nullptr ? v->url_value : nullptr;
}

void dynconf3_section_value_origin(conf_section_t *section, conf_name_t name, vbuf_t *out)
{
  conf_value_t *v = section != nullptr ? chain_first_value(section, name) : nullptr;
  if (v == nullptr || out == nullptr)
    return;
  const char *keyword = dynconf3_get_keyname(name);
  char text[4200];
  if (v->file != nullptr)
    snprintf(text, sizeof text, "file %s, line %d, key %s", v->file, v->row, keyword != nullptr ? keyword : "?");
  else
    snprintf(text, sizeof text, "the environment, key %s", keyword != nullptr ? keyword : "?");
  vbuf_append(out, text);
}

void dynconf3_section_append_pbuf(conf_section_t *section, conf_name_t name, conf_type_t type, pbuf_t *dest)
{
  if (section == nullptr || dest == nullptr)
    return;
  std::vector<conf_section_t *> chain;
  walk_chain(section, [&](conf_section_t *s) {
    chain.push_back(s);
    return false;
  });
  // The farthest ancestor's values first, the section's own last.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    append_converted(static_cast<pbuf_t *>(pbuf_getat(&(*it)->values, name)), type, dest);
}

void dynconf3_foreach_section(dynconf3_t *conf, conf_section_no_t section_no, dynconf3_section_func_t func,
                              void *arg)
{
  if (conf == nullptr || func == nullptr || lock == nullptr)
    return;
  mutex_guard guard(lock);
  foreach_section_locked(conf, section_no, func, arg);
}

void dynconf3_foreach_section_type(dynconf3_section_func_t func, void *arg)
{
  if (func == nullptr || lock == nullptr)
    return;
  mutex_guard guard(lock);
  if (current == nullptr)
    return;
  for (int no = CONF_SECTION_GENERAL; no < CONF_SECTION_COUNT; no++) {
    dynconf3_foreach_section_type_t pass{(conf_section_no_t)no, arg};
    foreach_section_locked(current, (conf_section_no_t)no, func, &pass);
  }
}

void dynconf3_section_foreach_value(conf_section_t *section, dynconf3_value_func_t func, void *arg)
{
  if (section == nullptr || func == nullptr)
    return;
  for (int id = 0; id < pbuf_size(&section->values); id++) {
    auto *list = static_cast<pbuf_t *>(pbuf_getat(&section->values, id));
    for (int i = 0; i < pbuf_size(list); i++) {
      auto *v = static_cast<conf_value_t *>(pbuf_getat(list, i));
      if (v == nullptr)
        continue;
      conf_value_info_t info{(conf_name_t)id, entry_of(id), arg};
      func(v, &info);
    }
  }
}
