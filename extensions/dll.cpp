/*
 * dll.cpp - shared libraries opened on behalf of plugins, URL handlers and
 * driver connectors.
 *
 * The loader hands out one handle per library however often it is opened;
 * we count the users of each handle ourselves so that the last dll_close
 * closes it, and so that a log line can say how many users remain. The
 * usage list is guarded by one lock: opening and closing are rare.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "plugin.h"
#include "xlog.h"

namespace {

struct dll_usage_t {
  int count;
  void *handle;
};

mutex_t *usage_lock()
{
  static mutex_t *lock = mutex_create2("dll_usage");
  return lock;
}

/* The usages; only touched under usage_lock. */
std::vector<dll_usage_t> &usages()
{
  static auto *list = new std::vector<dll_usage_t>();
  return *list;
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

/* Opens a private copy of the library, so that the loader reads the file
 * as it is now and not the object it loaded from it before. The copy is
 * made beside the library (where the library may be executed), else in
 * the temporary directory, and unlinked once open. */
void *open_fresh_copy(const char *path)
{
  std::string dir(path);
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  const char *tmp = getenv("TMPDIR");
  for (const std::string &d : {dir, std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp")}) {
    std::string copy = copy_into(path, d);
    if (copy.empty())
      continue;
    void *handle = dll_open(copy.c_str());
    unlink(copy.c_str());
    return handle;
  }
  xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: no copy of %s could be made\n", __func__, path);
  return nullptr;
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
  if (strchr(path, '/') != nullptr && stat(path, &st) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: %s: %s\n", __func__, path, strerror(errno));
    return nullptr;
  }
  void *handle = dlopen(path, RTLD_NOW | (global != 0 ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) {
    const char *error = dlerror();
    xlog(XF_GENERAL + XL_ERROR, "%s: Can't open library: %s\n", __func__, error != nullptr ? error : path);
    return nullptr;
  }
  mutex_lock(usage_lock());
  for (dll_usage_t &u : usages()) {
    if (u.handle == handle) {
      // The loader counted this open too; ours mirrors it.
      u.count++;
      xlog(XF_GENERAL + XL_DEBUG2,
           "%s: return existing dll usage for %s at %p with handle at %p, now with count %d\n", __func__, path,
           static_cast<void *>(&u), handle, u.count);
      mutex_unlock(usage_lock());
      return handle;
    }
  }
  usages().push_back({1, handle});
  xlog(XF_GENERAL + XL_DEBUG2, "%s: return new dll usage for %s at %p with handle at %p\n", __func__, path,
       static_cast<void *>(&usages().back()), handle);
  mutex_unlock(usage_lock());
  return handle;
}

void *dll_open(const char *path)
{
  return dll_open2(path, 1);
}

void *dll_open_fresh(const char *path)
{
  return open_fresh_copy(path);
}

void dll_close(void *handle)
{
  if (handle == nullptr)
    return;
  mutex_lock(usage_lock());
  std::vector<dll_usage_t> &list = usages();
  bool known = false;
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i].handle != handle)
      continue;
    known = true;
    if (--list[i].count == 0)
      list.erase(list.begin() + static_cast<long>(i));
    break;
  }
  size_t remain = list.size();
  mutex_unlock(usage_lock());
  if (!known) {
    // Not ours: closing it would take a use from someone else.
    xlog(XF_GENERAL + XL_WARNING, "%s: handle %p was not opened here\n", __func__, handle);
    return;
  }
  // The loader keeps its own count per open, so every use gives one back.
  dlclose(handle);
  xlog(XF_GENERAL + XL_DEBUG, "%s: %d entries remain after removing %p\n", __func__, static_cast<int>(remain),
       handle);
}

} // extern "C"
