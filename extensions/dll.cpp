/*
 * dll.cpp - shared libraries opened on behalf of plugins, URL handlers and
 * driver connectors.
 *
 * Every library we open is one entry: the loader's handle, the name it was
 * loaded under, the configured path, the identity of the file it was read
 * from (device, inode, size, modification time) and the count of its
 * users. Users of one file share its handle; the last dll_close gives the
 * loader its one reference back.
 *
 * The loader hands back an object it already holds for a path (or file)
 * it knows, whatever the file holds now: a library replaced on disk would
 * then go on running its old code, for a new user as for an old one. So
 * before a path is opened we ask the loader (RTLD_NOLOAD) which object it
 * would return, and when that object was read from another file than the
 * one on disk now, the file is loaded through a private copy, under a name
 * and identity of its own. An entry whose object the loader still keeps
 * after its last user left (a library that cannot be unloaded) stays in
 * the list for that check.
 *
 * The list is guarded by one lock, held across the loader calls: opening
 * and closing are rare.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin.h"
#include "scoped.h"
#include "xlog.h"

namespace {

/* What tells one version of a library file from another. */
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {0, 0};
  bool known = false;

  bool operator==(const file_identity &o) const
  {
    return known && o.known && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

file_identity identity_of(const struct stat &st)
{
  file_identity id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.known = true;
  return id;
}

struct dll_usage_t {
  int count;           /* users; 0: the loader keeps the object although we gave it back */
  void *handle;
  std::string path;    /* as configured */
  std::string loaded;  /* the name the loader knows it by (a private copy's path, or path) */
  file_identity file;  /* the file it was read from */
};

mutex_t *usage_lock()
{
  static mutex_t *lock = mutex_create2("dll_usage");
  return lock;
}

/* The libraries; only touched under usage_lock. */
std::vector<dll_usage_t> &usages()
{
  static auto *list = new std::vector<dll_usage_t>();
  return *list;
}

dll_usage_t *find_handle(void *handle)
{
  for (dll_usage_t &u : usages())
    if (u.handle == handle)
      return &u;
  return nullptr;
}

int in_use()
{
  int n = 0;
  for (const dll_usage_t &u : usages())
    n += u.count > 0;
  return n;
}

int open_flags(int global)
{
  return RTLD_NOW | (global != 0 ? RTLD_GLOBAL : RTLD_LOCAL);
}

/* Copies the file at path into a new file of dir named after it; the
 * copy's path, or "" when it could not be made. */
std::string copy_into(const char *path, const std::string &dir)
{
  const char *base = strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  std::string name = dir + "/." + base + ".XXXXXX.so";
  std::string copy = name;
  int out = mkstemps(copy.data(), 3);
  if (out < 0)
    return "";
  int in = open(path, O_RDONLY | O_CLOEXEC);
  bool ok = in >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0)
      break;
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (in >= 0)
    close(in);
  ok = close(out) == 0 && ok;
  if (!ok) {
    unlink(copy.c_str());
    return "";
  }
  return copy;
}

/* Loads a private copy of the library: a new file beside it (where the
 * library may be executed), else in the temporary directory, unlinked
 * once loaded. Its name goes to *loaded. */
void *load_copy(const char *path, int global, std::string *loaded)
{
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const char *tmp = getenv("TMPDIR");
  for (const std::string &d : {dir, std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp")}) {
    std::string copy = copy_into(path, d);
    if (copy.empty())
      continue;
    void *handle = dlopen(copy.c_str(), open_flags(global));
    unlink(copy.c_str());
    *loaded = copy;
    return handle;
  }
  xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: no copy of %s could be made\n", "dll_open2", path);
  return nullptr;
}

/* Whether the object the loader holds for path was read from another file
 * than the one there now. */
bool loader_holds_older(const char *path, const file_identity &file)
{
  void *h = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr)
    return false;
  dlclose(h);
  const dll_usage_t *u = find_handle(h);
  // An object we did not load (one of the daemon's own) is what the
  // daemon runs anyway.
  return u != nullptr && !(u->file == file);
}

} // namespace

extern "C" {

void *dll_open2(const char *path, int global)
{
  if (path == nullptr || path[0] == '\0') {
    xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: no library path configured\n", __func__);
    return nullptr;
  }
  // A missing file gets its own clear line; the loader's message for it
  // would only say that the shared object was not found.
  struct stat st;
  file_identity file;
  if (strchr(path, '/') != nullptr) {
    if (stat(path, &st) != 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: %s: %s\n", __func__, path, strerror(errno));
      return nullptr;
    }
    file = identity_of(st);
  }
  mutex_guard hold(usage_lock());
  for (dll_usage_t &u : usages()) {
    if (u.count > 0 && u.path == path && u.file == file) {
      u.count++;
      xlog(XF_GENERAL + XL_DEBUG2,
           "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n", __func__, path,
           static_cast<void *>(&u), u.handle, u.count);
      return u.handle;
    }
  }
  std::string loaded = path;
  void *handle = nullptr;
  if (file.known && loader_holds_older(path, file)) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s changed since it was loaded, loading it anew\n", __func__, path);
    handle = load_copy(path, global, &loaded);
  } else {
    handle = dlopen(path, open_flags(global));
  }
  if (handle == nullptr) {
    const char *error = dlerror();
    if (loaded != path && error != nullptr)
      // The loader's message names the private copy: name the library too.
      xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: %s: %s\n", __func__, path, error);
    else
      xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: %s\n", __func__, error != nullptr ? error : path);
    return nullptr;
  }
  dll_usage_t *u = find_handle(handle);
  if (u != nullptr && u->count > 0) {
    // The same object under another name: one loader reference per entry.
    dlclose(handle);
    u->count++;
    xlog(XF_GENERAL + XL_DEBUG2,
         "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n", __func__, path,
         static_cast<void *>(u), handle, u->count);
    return handle;
  }
  if (u == nullptr) {
    usages().push_back({});
    u = &usages().back();
  }
  *u = {1, handle, path, loaded, file};
  xlog(XF_GENERAL + XL_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", __func__, path,
       static_cast<void *>(u), handle);
  return handle;
}

void *dll_open(const char *path)
{
  return dll_open2(path, 1);
}

void *dll_hold(void *handle)
{
  if (handle == nullptr)
    return nullptr;
  mutex_guard hold(usage_lock());
  dll_usage_t *u = find_handle(handle);
  if (u == nullptr || u->count <= 0)
    return nullptr;
  u->count++;
  return handle;
}

void dll_warn_if_writable(const char *path)
{
  if (path == nullptr || strchr(path, '/') == nullptr)
    return; // a name the loader looks up in its own places
  struct stat st;
  if (stat(path, &st) != 0)
    return;
  if ((st.st_mode & S_IWOTH) != 0)
    xlog(XF_GENERAL + XL_WARNING, "%s: library `%s' can be written by any user, who could run code in quzd through it\n",
         __func__, path);
  // Whoever may rename entries of a directory on the way (one writable by
  // all and without the sticky bit) may put another file in its place:
  // the directories of the path as configured and of the file it names.
  std::vector<std::string> dirs;
  auto walk = [&dirs](std::string p) {
    for (size_t slash = p.rfind('/'); slash != std::string::npos; slash = p.rfind('/')) {
      p.resize(slash == 0 ? 1 : slash);
      if (std::find(dirs.begin(), dirs.end(), p) == dirs.end())
        dirs.push_back(p);
      if (slash == 0)
        break;
    }
  };
  walk(path);
  if (char *real = realpath(path, nullptr)) {
    walk(real);
    free(real);
  }
  for (const std::string &dir : dirs) {
    if (stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
      xlog(XF_GENERAL + XL_WARNING,
           "%s: library `%s' lies in directory `%s', which any user can write: anyone could put another library "
           "in its place\n",
           __func__, path, dir.c_str());
  }
}

void dll_close(void *handle)
{
  if (handle == nullptr)
    return;
  mutex_guard hold(usage_lock());
  dll_usage_t *u = find_handle(handle);
  if (u == nullptr || u->count <= 0) {
    // Not ours: closing it would take a use from someone else.
    xlog(XF_GENERAL + XL_WARNING, "%s: handle %p was not opened here\n", __func__, handle);
    return;
  }
  if (--u->count == 0) {
    dlclose(handle);
    // A library the loader cannot unload stays in memory: its entry stays
    // too, so that its file is still recognised when it changes.
    void *kept = dlopen(u->loaded.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (kept != nullptr)
      dlclose(kept);
    if (kept != handle) {
      std::vector<dll_usage_t> &list = usages();
      list.erase(list.begin() + (u - list.data()));
    }
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: %d entries remain after removing %p\n", __func__, in_use(), handle);
}

} // extern "C"
