/*
 * persist.cpp - the walks over the legacy spool directory: the start-up
 * load that hands every spool file to the loader of its kind, and the
 * daily removal of files nobody loaded; plus the text-line form of spool
 * files ("key: value").
 *
 * A walk visits a directory's files while it reads the directory and its
 * subdirectories afterwards ("kwsession" first, so that keyword sessions
 * exist before the entries that may use them). It never follows a symbolic
 * link below its starting directory: entries are examined with lstat and
 * subdirectories opened with O_NOFOLLOW, so a link can neither lead the
 * load to files outside the spool nor the clean-up to delete them.
 *
 * Loaders delete a file only once its records are safely stored; a file
 * that cannot be read as a spool file is renamed to "<name>.bad" and left
 * for the operator (persist_keep_damaged). Files ending in ".bad" and the
 * ".new" halves of an interrupted rewrite are never loaded; the clean-up
 * keeps ".bad" files and those a load claimed but could not finish.
 */
#include "spool.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "dlrtype.h"
#include "kwsession.h"
#include "queuetype.h"
#include "quzd.h"
#include "sat.h"
#include "storedb.h"
#include "xlog.h"
#include "xstring.h"
#include "xtime.h"

time_t persist_last = 0;

namespace {

constexpr time_t kCleanupInterval = 86400;
constexpr time_t kEmptyDirAge = 3600;
constexpr const char *kDamagedSuffix = PERSIST_DAMAGED_SUFFIX;
// What xsave writes before renaming it over the file it replaces.
constexpr const char *kRewriteSuffix = ".new";

const char *last_component(const char *path)
{
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The component before the last one, or "".
std::string second_last_component(const char *path)
{
  std::string p(path);
  size_t last = p.rfind('/');
  if (last == std::string::npos || last == 0)
    return "";
  size_t before = p.rfind('/', last - 1);
  return p.substr(before == std::string::npos ? 0 : before + 1,
                  last - (before == std::string::npos ? 0 : before + 1));
}

bool begins_with(const char *text, const char *prefix)
{
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Files no walk loads or cleans: kept damaged files and the new halves of
// an interrupted rewrite (their originals are still in place).
bool left_alone(const char *name)
{
  return persist_check_suffix(name, kDamagedSuffix) || persist_check_suffix(name, kRewriteSuffix);
}

void spool_directory(char *out, size_t size)
{
  if (spooldir != nullptr && *spooldir != '\0')
    snprintf(out, size, "%s", spooldir);
  else
    snprintf(out, size, "%s/spool", quzdir != nullptr ? quzdir : ".");
}

// Opens a directory below the walk's start without following a link.
DIR *open_directory(const char *path, int level)
{
  if (level == 0)
    return opendir(path);
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr)
    close(fd);
  return dir;
}

// Parses the number after "key:"; line must begin with key and a colon.
// Our files write one blank after the colon; blanks are skipped, none is
// required, and nothing else may stand before the number.
bool parse_number(const char *line, const char *key, long long *out, long long min, long long max)
{
  if (line == nullptr || key == nullptr)
    return false;
  size_t keylen = strlen(key);
  if (strncmp(line, key, keylen) != 0 || line[keylen] != ':')
    return false;
  const char *start = line + keylen + 1;
  while (*start == ' ' || *start == '\t')
    start++;
  if (*start != '-' && *start != '+' && (*start < '0' || *start > '9'))
    return false;
  char *end = nullptr;
  errno = 0;
  long long value = strtoll(start, &end, 0);
  if (end == start || errno == ERANGE || value < min || value > max)
    return false;
  *out = value;
  return true;
}

} // namespace

extern "C" {

/* ---- the walk ---------------------------------------------------------------- */

int persist_check_suffix(const char *name, const char *suffix)
{
  if (name == nullptr || suffix == nullptr)
    return 0;
  size_t n = strlen(name), s = strlen(suffix);
  return n >= s && strcmp(name + n - s, suffix) == 0 ? 1 : 0;
}

void persist_info_init(persistinfo_t *info)
{
  if (info == nullptr)
    return;
  memset(info, 0, sizeof *info);
  info->filetype = PI_NONE;
  info->facility = XF_GENERAL;
  info->now = xgetsecs2("persist_info_init");
  spool_directory(info->name, sizeof info->name);
}

void persist_recurse2(const char *path, persistinfo_t *info, int level)
{
  if (path == nullptr || info == nullptr)
    return;
  DIR *dir = open_directory(path, level);
  if (dir == nullptr) {
    if (errno != ENOENT)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: could not open directory %s, errno %d\n", "persist_recurse",
           path, errno);
    return;
  }
  void *arg = info->prefunc != nullptr ? info->prefunc(info, path) : nullptr;
  std::vector<std::string> subdirs;
  bool have_kwsession = false;
  int dfd = dirfd(dir);
  struct dirent *de;
  while ((de = readdir(dir)) != nullptr) {
    const char *name = de->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    if (info->entryfunc != nullptr)
      info->entryfunc(arg);
    std::string full = std::string(path) + "/" + name;
    if (full.size() >= sizeof info->name) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: path too long, skipping %s\n", "persist_recurse", full.c_str());
      continue;
    }
    if (fstatat(dfd, name, &info->stbuf, AT_SYMLINK_NOFOLLOW) != 0) {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: could not stat %s, errno %d\n", "persist_recurse",
           full.c_str(), errno);
      continue;
    }
    if (S_ISDIR(info->stbuf.st_mode)) {
      if (strcmp(name, "leveldb") == 0)
        continue;
      if (strcmp(name, "kwsession") == 0 && !have_kwsession) {
        subdirs.insert(subdirs.begin(), full);
        have_kwsession = true;
      } else {
        subdirs.push_back(full);
      }
    } else if (S_ISREG(info->stbuf.st_mode)) {
      if (level > 0 && info->filefunc != nullptr)
        info->filefunc(full.c_str(), name, info);
    } else {
      xlog(XF_GENERAL + XL_DEBUG2, "%s: %s is no regular file or directory, skipped\n",
           "persist_recurse", full.c_str());
    }
  }
  closedir(dir);
  for (const std::string &sub : subdirs)
    persist_recurse2(sub.c_str(), info, level + 1);
  if (info->postfunc != nullptr)
    info->postfunc(path, info, arg);
}

void persist_recurse(const char *path, persistinfo_t *info)
{
  persist_recurse2(path, info, 0);
}

/* ---- start-up load --------------------------------------------------------- */

void *persist_load_pre(persistinfo_t *info, const char *path)
{
  if (info == nullptr || path == nullptr)
    return nullptr;
  const char *last = last_component(path);
  // The spool directory itself starts no subtree, whatever its name.
  const bool start = strcmp(path, info->name) == 0;
  if (info->filetype == PI_NONE && !start) {
    if (second_last_component(path) == "sat") {
      info->filetype = PI_SAT;
      info->level = 1;
      info->satpool = satpool_find(last);
      info->dirinfo = dirinfo_getchild(satinfo, last);
      if (info->satpool == nullptr)
        xlog(XF_SAT + XL_WARNING, "%s: no pool `%s', its session files in %s are kept\n",
             "persist_load", last, path);
    } else if (strcmp(last, "qe") == 0) {
      info->filetype = PI_QE;
      info->level = 1;
      info->dirinfo = qeinfo;
    } else if (strcmp(last, "dlr") == 0) {
      info->filetype = PI_DLR;
      info->level = 1;
      info->dirinfo = dlrinfo;
    } else if (strcmp(last, "kwsession") == 0) {
      info->filetype = PI_KWSESSION;
      info->level = 1;
      info->dirinfo = kwinfo;
    }
  } else if (info->filetype != PI_NONE) {
    info->level++;
    info->dirinfo = dirinfo_getchild(info->dirinfo, last);
  }
  xlog(XF_GENERAL + XL_DEBUG2, "%s: descending into %s, filetype=%d, level=%d\n", "persist_load", path,
       (int)info->filetype, info->level);
  return nullptr;
}

int persist_load_file(const char *path, const char *name, persistinfo_t *info)
{
  if (path == nullptr || name == nullptr || info == nullptr)
    return 0;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: checking %s (name part `%s'), filetype %d, level %d\n",
       "persist_load", path, name, (int)info->filetype, info->level);
  if (left_alone(name))
    return 0;
  persist_file_t kind = info->filetype;
  if (kind == PI_NONE) {
    if (begins_with(name, "qe-"))
      kind = PI_QE;
    else if (begins_with(name, "dlr-"))
      kind = PI_DLR;
    else
      return 0;
  } else if (kind != PI_SAT && info->level <= 1) {
    // Spool files lie three levels below their kind's directory; one lying
    // in that directory itself is nobody's.
    return 0;
  }
  dirinfo_addchild(info->dirinfo);
  switch (kind) {
  case PI_QE:
    if (!begins_with(name, "body-")) {
      int n = queues_loadfile(nullptr, path, info->dirinfo);
      if (n > 0)
        info->nentries += n;
    }
    break;
  case PI_DLR:
    dlr_load(path, info->dirinfo);
    break;
  case PI_SAT:
    // Without its pool a session cannot be loaded; its file stays.
    if (info->satpool != nullptr)
      satentry_load(info->satpool, path, info->now);
    break;
  case PI_KWSESSION:
    kwsession_load(path, info->dirinfo);
    break;
  default:
    break;
  }
  return 0;
}

void persist_load_post(const char *path, persistinfo_t *info, void *arg)
{
  (void)arg;
  if (info == nullptr)
    return;
  xlog(XF_GENERAL + XL_DEBUG2, "%s: done with %s, type %d, level %d\n", "persist_load",
       path != nullptr ? path : "", (int)info->filetype, info->level);
  if (info->filetype == PI_NONE)
    return;
  if (info->level <= 1) {
    info->filetype = PI_NONE;
    info->satpool = nullptr;
    info->dirinfo = nullptr;
    info->level = 0;
  } else {
    info->level--;
    info->dirinfo = dirinfo_get_parent(info->dirinfo);
  }
}

int persist_load(void)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: start\n", __func__);
  persistinfo_t info;
  persist_info_init(&info);
  info.prefunc = persist_load_pre;
  info.filefunc = persist_load_file;
  info.postfunc = persist_load_post;
  persist_recurse(info.name, &info);
  xlog(XF_GENERAL + XL_INFO, "%s: done\n", __func__);
  return info.nentries;
}

/* ---- clean-up ----------------------------------------------------------------- */

void *persist_clean_pre(persistinfo_t *info, const char *path)
{
  if (info == nullptr || path == nullptr)
    return nullptr;
  // The walk's starting directory keeps the root the caller set.
  if (info->level > 0)
    info->dirinfo = dirinfo_getchild(info->dirinfo, last_component(path));
  info->level++;
  auto *c = static_cast<cleanup_t *>(kjo_calloc(1, sizeof(cleanup_t)));
  c->isempty = 1;
  return c;
}

void persist_clean_entry(void *arg)
{
  if (arg != nullptr)
    static_cast<cleanup_t *>(arg)->isempty = 0;
}

int persist_clean_file(const char *path, const char *name, persistinfo_t *info)
{
  if (path == nullptr || name == nullptr || info == nullptr)
    return 0;
  if (!S_ISREG(info->stbuf.st_mode) || persist_check_suffix(name, kDamagedSuffix) ||
      persist_check_suffix(name, PERSIST_CLAIMED_SUFFIX))
    return 0;
  if (info->stbuf.st_mtime + info->stalefileage < info->now) {
    xlog(info->facility + XL_DEBUG, "%s: removing forgotten spool file %s\n", "persist_cleanup", path);
    dirinfo_unlink(info->dirinfo, path);
  }
  return 0;
}

void persist_clean_post(const char *path, persistinfo_t *info, void *arg)
{
  auto *c = static_cast<cleanup_t *>(arg);
  if (info != nullptr && path != nullptr) {
    struct stat st;
    if (c != nullptr && c->isempty && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_mtime + kEmptyDirAge < info->now) {
      xlog(info->facility + XL_DEBUG, "%s: removing empty spool dir %s\n", "persist_cleanup", path);
      // A directory is no file of its parent's count.
      dirinfo_unlink(nullptr, path);
    }
    info->level--;
    if (info->level > 0)
      info->dirinfo = dirinfo_get_parent(info->dirinfo);
  }
  kjo_free(c);
}

void persist_cleanup(void)
{
  if (!persistfiles)
    return;
  time_t now = xgetsecs2(__func__);
  if (persist_last != 0 && now - persist_last < kCleanupInterval)
    return;
  struct Subtree {
    const char *name;
    time_t age;
    int facility;
    dirinfo_t *root;
  };
  const Subtree subtrees[] = {
      {"qe", 864000, XF_GENERAL, qeinfo},
      {"dlr", 864000, XF_DLR, dlrinfo},
      {"dlr_in", 2678400, XF_DLR, dlr_in_info},
      {"trans", 864000, XF_GENERAL, transinfo},
      {"sat", (time_t)satpool_maxexpire + 259200, XF_SAT, satinfo},
  };
  for (const Subtree &s : subtrees) {
    persistinfo_t info;
    persist_info_init(&info);
    info.now = now;
    info.stalefileage = s.age;
    info.facility = s.facility;
    info.dirinfo = s.root;
    info.prefunc = persist_clean_pre;
    info.entryfunc = persist_clean_entry;
    info.filefunc = persist_clean_file;
    info.postfunc = persist_clean_post;
    std::string path = std::string(info.name) + "/" + s.name;
    xlog(s.facility + XL_DEBUG2, "%s: checking %s\n", __func__, path.c_str());
    persist_recurse(path.c_str(), &info);
  }
  persist_last = now;
}

/* ---- files kept aside, session files ------------------------------------------- */

int persist_keep_damaged(const char *path)
{
  if (path == nullptr)
    return -1;
  for (int i = 0; i < 100; i++) {
    char target[4200];
    if (i == 0)
      snprintf(target, sizeof target, "%s%s", path, kDamagedSuffix);
    else
      snprintf(target, sizeof target, "%s%s.%d", path, kDamagedSuffix, i);
    // Never over an earlier damaged file: that one is kept as well. Where
    // the file system cannot rename that way, a link fails the same.
    int rc = renameat2(AT_FDCWD, path, AT_FDCWD, target, RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL && (rc = link(path, target)) == 0)
      unlink(path);
    if (rc == 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: %s cannot be read as a spool file, kept as %s\n", __func__, path,
           target);
      return 0;
    }
    if (errno != EEXIST)
      break;
  }
  xlog(XF_GENERAL + XL_ERROR, "%s: %s cannot be read as a spool file, kept in place (errno %d)\n",
       __func__, path, errno);
  return -1;
}

int sat_file_remove(satentry_t *entry)
{
  if (entry == nullptr || !persistfiles || entry->filename == nullptr)
    return 0;
  xlog(XF_SAT + XL_DEBUG2, "%s: using filename %s\n", __func__, entry->filename);
  if (dirinfo_unlink(static_cast<dirinfo_t *>(entry->dirinfo), entry->filename) == 0)
    entry->flags &= ~SATENTRY_FLAG_SPOOLFILE;
  return 0;
}

int kwsession_file_remove(kwsession_t *session)
{
  if (session == nullptr || session->filename == nullptr)
    return 0;
  if (dirinfo_unlink(static_cast<dirinfo_t *>(session->dirinfo), session->filename) == 0)
    session->flags &= ~KWSESSION_FLAG_SPOOLFILE;
  return 0;
}

/* ---- text lines ------------------------------------------------------------------ */

int persist_appendstring(vbuf_t *buf, const char *key, const char *value, int len)
{
  if (buf == nullptr || key == nullptr || value == nullptr || len == 0)
    return 0;
  if (len < 0)
    len = (int)strlen(value);
  vbuf_append(buf, key);
  vbuf_append2(buf, ": ", 2);
  vbuf_append2(buf, value, len);
  vbuf_appendbyte(buf, '\n');
  return 0;
}

int persist_appendvbuf(vbuf_t *buf, const char *key, const vbuf_t *value)
{
  if (value == nullptr || value->len == 0)
    return 0;
  return persist_appendstring(buf, key, value->ptr, (int)value->len);
}

int persist_appendint(vbuf_t *buf, const char *key, int value)
{
  char digits[32];
  snprintf(digits, sizeof digits, "%d", value);
  return persist_appendstring(buf, key, digits, -1);
}

int persist_appendtime(vbuf_t *buf, const char *key, time_t value)
{
  char digits[32];
  snprintf(digits, sizeof digits, "%lld", (long long)value);
  return persist_appendstring(buf, key, digits, -1);
}

int persist_parsestring(const char *line, const char *key, vbuf_t *out)
{
  if (line == nullptr || key == nullptr || out == nullptr)
    return 0;
  size_t keylen = strlen(key);
  if (strncmp(line, key, keylen) != 0 || line[keylen] != ':' || line[keylen + 1] != ' ')
    return 0;
  const char *value = line + keylen + 2;
  size_t n = strcspn(value, "\n");
  if (n > 0 && value[n - 1] == '\r')
    n--;
  vbuf_init(out);
  vbuf_append2(out, value, (int)n);
  return 1;
}

int persist_parseint(const char *line, const char *key, int *out)
{
  long long value = 0;
  if (out == nullptr || !parse_number(line, key, &value, INT_MIN, INT_MAX))
    return 0;
  *out = (int)value;
  return 1;
}

int persist_parseint64(const char *line, const char *key, int64_t *out)
{
  long long value = 0;
  if (out == nullptr || !parse_number(line, key, &value, LLONG_MIN, LLONG_MAX))
    return 0;
  *out = (int64_t)value;
  return 1;
}

int persist_parsetime(const char *line, const char *key, time_t *out)
{
  long long value = 0;
  if (out == nullptr || !parse_number(line, key, &value, LLONG_MIN, LLONG_MAX))
    return 0;
  *out = (time_t)value;
  return 1;
}

} // extern "C"
