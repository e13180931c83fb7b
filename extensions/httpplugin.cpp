/*
 * httpplugin.cpp - library plugins and library URL handlers: opening the
 * library, finding its entry points, reopening it when its file changed,
 * and saying which calls a plugin provides.
 *
 * Everything here runs under the record's lock (taken by the callers or
 * here), which guards the handles, the entry points and the presence
 * bytes. The lock is never held while an entry point runs.
 *
 * A reopen sets the current handle aside (dead_dllhandle) because URL-
 * handler calls may still run inside it; the record counts the calls in
 * flight in each handle, and the handle set aside is given back only once
 * its count is 0. While it is still busy a further reopen waits for a
 * later call. A reopen loads the file as it is now, whatever versions of
 * it are still loaded (dll_open).
 */
#include <dlfcn.h>
#include <tcutil.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "connector.h"
#include "plugin.h"
#include "xlog.h"

namespace {

template <typename F> bool lookup(void *handle, const char *name, F *slot)
{
  void *p = dlsym(handle, name);
  *slot = reinterpret_cast<F>(p);
  return p != nullptr;
}

/* The entry points of a plugin library, looked up into the queue. */
void lookup_entry_points(http_pluginconfig_t *config, void *handle)
{
  pluginq_t *q = config->queue;
  struct named {
    const char *name;
    plugin_func_t *slot;
    int call;
  } const calls[] = {
      {"before_receive", &q->before_receive, 1}, {"before_send", &q->before_send, 2},
      {"after_send", &q->after_send, 3},         {"after_dlr", &q->after_dlr, 4},
      {"route", &q->route, 5},                   {"before_route", &q->before_route, 6},
      {"after_reload", &q->after_reload, 7},     {"before_dlr", &q->before_dlr, 8},
      {"db_init", &q->db_init, 20},              {"db_close", &q->db_close, 21},
      {"db_exec", &q->db_exec, 22},              {"db_appendquoted", &q->db_appendquoted, 23},
      {"db_appendsql", &q->db_appendsql, 24},    {"db_appendid", &q->db_appendid, 25},
  };
  memset(config->functions, 0, sizeof config->functions);
  for (const named &c : calls)
    config->functions[c.call] = lookup(handle, c.name, c.slot) ? 1 : 0;
  config->functions[9] = lookup(handle, "create_config", &q->create_config) ? 1 : 0;
  config->functions[10] = lookup(handle, "destroy_config", &q->destroy_config) ? 1 : 0;
  lookup(handle, "plugin_thread_start", &q->thread_start);
  lookup(handle, "plugin_thread_stop", &q->thread_stop);
  lookup(handle, "testit", &q->testit);
}

int open_library(http_pluginconfig_t *config)
{
  config->callback = nullptr;
  void *handle = dll_open(config->filename);
  if (handle == nullptr)
    return 0;
  config->dllhandle = handle;
  config->lang = HTTP_PLUGIN_LANG_C;
  if (config->queue != nullptr)
    lookup_entry_points(config, handle);
  if (config->funcname != nullptr && config->funcname[0] != '\0') {
    if (!lookup(handle, config->funcname, &config->callback)) {
      xlog(XF_GENERAL + XL_WARNING, "%s: Can't find function %s in library %s\n", "http_pluginconfig_open", config->funcname,
           config->filename);
      dll_close(handle);
      config->dllhandle = nullptr;
      return 0;
    }
    xlog(XF_GENERAL + XL_DEBUG, "%s: Loaded library `%s' function `%s'\n", "http_pluginconfig_open", config->filename,
         config->funcname);
  } else
    xlog(XF_GENERAL + XL_DEBUG, "%s: Loaded library `%s'\n", "http_pluginconfig_open", config->filename);
  return 1;
}

} // namespace

extern "C" {

int http_pluginconfig_open(http_pluginconfig_t *config)
{
  if (config == nullptr)
    return 0;
  return open_library(config);
}

int http_pluginconfig_reload(http_pluginconfig_t *config)
{
  if ((config->flags & HTTP_PLUGINCONFIG_CHANGED) == 0 && config->dllhandle != nullptr)
    return 1;
  // The old handle stays open until no call runs inside it: a call that
  // picked an entry point from it may still be running. While the handle
  // set aside earlier is still busy, the current one goes on serving and
  // the reopen waits for a later call.
  if (config->dllhandle != nullptr) {
    if (config->dead_dllhandle != nullptr && config->dead_calls > 0)
      return 1;
    dll_close(config->dead_dllhandle);
    config->dead_dllhandle = config->dllhandle;
    config->dead_calls = config->handle_calls;
    config->dllhandle = nullptr;
    config->handle_calls = 0;
  }
  int ok = open_library(config);
  if (!ok)
    config->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
  config->flags &= ~HTTP_PLUGINCONFIG_CHANGED;
  return ok;
}

void http_pluginconfig_checktimestamp(http_pluginconfig_t *config)
{
  if (config == nullptr || config->filename == nullptr)
    return;
  mutex_lock(config->lock);
  struct stat st;
  if (stat(config->filename, &st) != 0) {
    xlog(XF_GENERAL + XL_ERROR, "%s: file `%s' disappeared!\n", __func__, config->filename);
    config->flags |= HTTP_PLUGINCONFIG_UNUSABLE;
  } else if (st.st_mtime == config->timestamp) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: file `%s' is unchanged in pluginfile at %p\n", __func__, config->filename,
         static_cast<void *>(config));
  } else {
    if (config->timestamp != 0)
      config->flags |= HTTP_PLUGINCONFIG_CHANGED;
    config->timestamp = st.st_mtime;
    xlog(XF_GENERAL + XL_DEBUG2, "%s: will need to %s file %s in pluginfile at %p with timestamp %lx\n", __func__,
         (config->flags & HTTP_PLUGINCONFIG_CHANGED) != 0 ? "reload" : "load", config->filename,
         static_cast<void *>(config), static_cast<unsigned long>(config->timestamp));
  }
  if (config->dead_calls == 0) {
    dll_close(config->dead_dllhandle);
    config->dead_dllhandle = nullptr;
  }
  mutex_unlock(config->lock);
}

int pluginconfig_have(const http_pluginconfig_t *cconfig, int call)
{
  if (cconfig == nullptr || call > 25)
    return 0;
  auto *config = const_cast<http_pluginconfig_t *>(cconfig);
  mutex_lock(config->lock);
  int have = 0;
  switch (config->lang) {
  case HTTP_PLUGIN_LANG_C:
    // Without a handle the call path tries to reopen the library.
    if (config->dllhandle == nullptr)
      have = 1;
    else
      have = call >= 0 && ((call >= 1 && call <= 8) || call >= 20) && config->functions[call] != 0;
    break;
  case HTTP_PLUGIN_LANG_HTTP:
  case HTTP_PLUGIN_LANG_YOZ:
    have = call >= 0 && config->functions[call] != 0;
    break;
  default:
    have = 1;
    break;
  }
  mutex_unlock(config->lock);
  return have;
}

/* An instance's records of its URL-handler libraries live in a Tokyo
 * Cabinet map keyed by the library's file name (cc->plugininfo), which
 * only the instance's own thread touches. */
plugininfo_t *plugininfo_create(http_pluginconfig_t *config)
{
  auto *info = static_cast<plugininfo_t *>(kjo_calloc(1, sizeof(plugininfo_t)));
  info->config = config;
  return info;
}

void plugininfo_free(plugininfo_t *info)
{
  if (info == nullptr)
    return;
  if (info->driverinfo != nullptr) {
    if (info->func_free == nullptr)
      kjo_free(info->driverinfo);
    else if (reinterpret_cast<intptr_t>(info->func_free) != -1)
      info->func_free(info->driverinfo);
  }
  kjo_free(info);
}

void http_plugin_info_free(connectorchild_t *cc)
{
  if (cc == nullptr || cc->plugininfo == nullptr)
    return;
  auto *map = static_cast<TCMAP *>(cc->plugininfo);
  cc->plugininfo = nullptr;
  tcmapiterinit(map);
  int ksize = 0;
  while (const void *key = tcmapiternext(map, &ksize)) {
    int vsize = 0;
    const void *value = tcmapget(map, key, ksize, &vsize);
    if (value != nullptr && vsize == sizeof(plugininfo_t *)) {
      plugininfo_t *info;
      memcpy(&info, value, sizeof info);
      plugininfo_free(info);
    }
  }
  tcmapdel(map);
}

void http_pluginconfig_set_flags(http_pluginconfig_t *config, int bits)
{
  if (config == nullptr)
    return;
  mutex_lock(config->lock);
  config->flags |= bits;
  mutex_unlock(config->lock);
}

} // extern "C"
