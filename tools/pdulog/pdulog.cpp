/*
 * pdulog.cpp - reading the PDU logs that quzd writes per connector.
 *
 * A line is recognised by one PCRE2 pattern that mirrors the writer's
 * frame (time stamp, level, "(connector,instance)", then a connection
 * line or a Read/Write line with optional operation code, name and
 * fields); the fields are walked with a second pattern from the end of
 * the previous match. Both patterns are compiled once and kept with their
 * match data, so reading a line allocates nothing. The match data is shared:
 * the tools that read PDU logs are single-threaded.
 *
 * A log is read oldest first: its rotated generations from the highest
 * number given down to ".1", then the base file; missing generations are
 * skipped. Lines are read into one growing buffer, so a line of any length
 * is taken whole.
 */
#include "pdulog.h"
#include "scoped.h"
#include "xtime.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The writer's grammar; groups as numbered in pdulog.h.
constexpr const char *kLinePattern =
    "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.[0-9]{6}) [^ ]+ +\\(([^,]+),([0-9]+)\\) "
    "(?:(?:Connected to ([^:]+):(.+))|(?:Incoming connection from ([^:]+):([^ ]+) (.*))|"
    "(?:Disconnected from (.*))|(?:(Read|Write)(?: op: ?([^ ]+))?(?: \\(([^\\)]+)\\))?(?: (.*))?))";
constexpr const char *kFieldPattern = "([^ :]+):([^ ]+) *";
constexpr int kPairs = 30;

struct patterns {
  pcre2_code *line = nullptr;
  pcre2_code *field = nullptr;
  pcre2_match_data *line_md = nullptr;
  pcre2_match_data *field_md = nullptr;
  pdu_pattern_error_t error{};
};

patterns *compiled = nullptr;
mutex_t compile_lock = MUTEX_INITIALIZER;

pcre2_code *compile_one(const char *pattern, pdu_pattern_error_t *error)
{
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
                                 &code, &offset, nullptr);
  if (re == nullptr && error->code == 0) {
    error->code = code;
    error->offset = static_cast<long>(offset);
    pcre2_get_error_message(code, reinterpret_cast<PCRE2_UCHAR *>(error->text), sizeof(error->text));
  }
  return re;
}

patterns *get_patterns()
{
  mutex_guard guard(&compile_lock);
  if (compiled == nullptr) {
    compiled = new patterns;
    compiled->line = compile_one(kLinePattern, &compiled->error);
    compiled->field = compile_one(kFieldPattern, &compiled->error);
    compiled->line_md = pcre2_match_data_create(kPairs, nullptr);
    compiled->field_md = pcre2_match_data_create(kPairs, nullptr);
  }
  return compiled;
}

} // namespace

int pdu_line_match(const char *text, size_t len, pdu_line_t *line)
{
  if (text == nullptr || line == nullptr)
    return 0;
  patterns *p = get_patterns();
  if (p->line == nullptr || p->line_md == nullptr)
    return -1;
  int rc = pcre2_match(p->line, reinterpret_cast<PCRE2_SPTR>(text), len, 0, 0, p->line_md, nullptr);
  if (rc < 0)
    return 0;
  const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(p->line_md);
  uint32_t pairs = pcre2_get_ovector_count(p->line_md);
  line->text = text;
  for (int g = 0; g < PDU_G_COUNT; g++) {
    // Groups beyond the highest one that took part (rc) are unset.
    if (g < rc && static_cast<uint32_t>(g) < pairs && ov[2 * g] != PCRE2_UNSET) {
      line->start[g] = ov[2 * g];
      line->end[g] = ov[2 * g + 1];
    } else {
      line->start[g] = static_cast<size_t>(-1);
      line->end[g] = static_cast<size_t>(-1);
    }
  }
  return 1;
}

int pdu_line_group(const pdu_line_t *line, int group, const char **ptr, size_t *len)
{
  if (line == nullptr || group < 0 || group >= PDU_G_COUNT || line->start[group] == static_cast<size_t>(-1))
    return 0;
  if (ptr != nullptr)
    *ptr = line->text + line->start[group];
  if (len != nullptr)
    *len = line->end[group] - line->start[group];
  return 1;
}

int pdu_line_group_is(const pdu_line_t *line, int group, const char *text)
{
  const char *p = nullptr;
  size_t n = 0;
  if (text == nullptr || !pdu_line_group(line, group, &p, &n))
    return 0;
  return strlen(text) == n && memcmp(p, text, n) == 0;
}

int pdu_fields_foreach(const char *fields, size_t len, pdu_field_func_t func, void *arg)
{
  patterns *p = get_patterns();
  if (p->field == nullptr || p->field_md == nullptr)
    return -1;
  if (fields == nullptr)
    return 0;
  int count = 0;
  size_t at = 0;
  while (at < len) {
    int rc = pcre2_match(p->field, reinterpret_cast<PCRE2_SPTR>(fields), len, at, 0, p->field_md, nullptr);
    if (rc < 3)
      break;
    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(p->field_md);
    count++;
    if (func != nullptr &&
        func(fields + ov[2], ov[3] - ov[2], fields + ov[4], ov[5] - ov[4], arg) != 0)
      break;
    // The pattern never matches an empty text, so this always advances.
    at = ov[1];
  }
  return count;
}

const pdu_pattern_error_t *pdu_pattern_error(void)
{
  patterns *p = get_patterns();
  return p->error.code != 0 ? &p->error : nullptr;
}

void pdu_patterns_free(void)
{
  mutex_guard guard(&compile_lock);
  if (compiled == nullptr)
    return;
  pcre2_match_data_free(compiled->line_md);
  pcre2_match_data_free(compiled->field_md);
  pcre2_code_free(compiled->line);
  pcre2_code_free(compiled->field);
  delete compiled;
  compiled = nullptr;
}

/* ---- logs with their rotations ---- */

logfile_t *logfile_create(const char *name, int suffix)
{
  if (name == nullptr)
    return nullptr;
  auto *lf = static_cast<logfile_t *>(kjo_calloc(1, sizeof(logfile_t)));
  if (lf == nullptr)
    return nullptr;
  vbuf_init0(&lf->name);
  vbuf_append(&lf->name, name);
  lf->suffix = suffix > 0 ? suffix : 0;
  lf->fp = nullptr;
  return lf;
}

void logfile_free(logfile_t *lf)
{
  if (lf == nullptr)
    return;
  if (lf->fp != nullptr)
    fclose(lf->fp);
  vbuf_freeptr(&lf->name);
  kjo_free(lf);
}

namespace {

// Opens the next file of the log: the highest remaining generation that
// exists, else the base file. false once the base file has been tried.
bool logfile_open_next(logfile_t *lf)
{
  if (lf->suffix < 0)
    return false;
  std::string base = vbuf_notnull(&lf->name);
  while (lf->suffix >= 1) {
    std::string name = base + "." + std::to_string(lf->suffix);
    lf->suffix--;
    lf->fp = fopen(name.c_str(), "r");
    if (lf->fp != nullptr)
      return true;
  }
  lf->suffix = -1;
  lf->fp = fopen(base.c_str(), "r");
  return lf->fp != nullptr;
}

} // namespace

int logfile_readline(logfile_t *lf, vbuf_t *line)
{
  if (lf == nullptr || line == nullptr)
    return -1;
  for (;;) {
    if (lf->fp == nullptr && !logfile_open_next(lf))
      return -1;
    if (vbuf_gets(line, lf->fp) >= 0)
      return 0;
    fclose(lf->fp);
    lf->fp = nullptr;
    if (lf->suffix < 0)
      return -1;
  }
}

int logfile_readable(const logfile_t *lf)
{
  if (lf == nullptr) {
    errno = EINVAL;
    return 0;
  }
  std::string base = vbuf_notnull(&lf->name);
  FILE *fp = fopen(base.c_str(), "r");
  int err = errno;
  for (int gen = lf->suffix; fp == nullptr && gen >= 1; gen--)
    fp = fopen((base + "." + std::to_string(gen)).c_str(), "r");
  if (fp == nullptr) {
    errno = err; // the base file's reason: that is the name the user knows
    return 0;
  }
  fclose(fp);
  return 1;
}

char *pdu_log_directory(void)
{
  // The same rule as the server's log service, so that the tools read
  // where quzd writes.
  char *install = quzdir_init();
  std::string dir = install != nullptr && *install != '\0' ? install : "/etc/quz";
  kjo_free(install);
  const char *env = getenv("QUZLOGDIR");
  if (env != nullptr && env[0] == '/')
    dir = env;
  else if (env != nullptr && env[0] != '\0')
    dir += std::string("/") + env;
  else
    dir += "/log";
  return xstrdup(dir.c_str());
}

void logfile_sort_by_mtime(pbuf_t *logs)
{
  int n = pbuf_size(logs);
  if (n < 2)
    return;
  // Insertion sort: stable, and safe with an order in which an unreadable
  // file equals everything (not a strict weak order, which qsort needs).
  std::vector<std::pair<void *, long long>> items;
  for (int i = 0; i < n; i++) {
    auto *lf = static_cast<logfile_t *>(pbuf_getat(logs, i));
    struct stat st;
    long long mtime = -1;
    if (lf != nullptr && stat(vbuf_notnull(&lf->name), &st) == 0)
      mtime = static_cast<long long>(st.st_mtime);
    items.emplace_back(lf, mtime);
  }
  for (size_t i = 1; i < items.size(); i++) {
    auto item = items[i];
    size_t j = i;
    while (j > 0 && item.second >= 0 && items[j - 1].second > item.second)
      j--;
    // Only move past entries that are known to be newer.
    if (j != i) {
      items.erase(items.begin() + static_cast<long>(i));
      items.insert(items.begin() + static_cast<long>(j), item);
    }
  }
  for (int i = 0; i < n; i++)
    logs->ptr[i] = items[static_cast<size_t>(i)].first;
}
