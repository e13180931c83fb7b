/*
 * dll2.cpp - driver libraries as quzclient and
 * quzstat see them. Libraries are really loaded (with every symbol bound
 * at once), but the tools never drive a connector through one: the
 * driver table is empty and no instance serves.
 */
#include <dlfcn.h>

#include "connector.h"
#include "http.h"
#include "plugin.h"
#include "xlog.h"

const connector_driver_t dll_driver = {};

extern "C" {

void *dll_open2(const char *path, int global)
{
  void *handle = dlopen(path, RTLD_NOW | (global != 0 ? RTLD_GLOBAL : RTLD_LOCAL));
  if (handle == nullptr) {
    const char *error = dlerror();
    xlog(XF_GENERAL + XL_DEBUG2, "%s: dlopen %s returned %p: %s\n", __func__, path != nullptr ? path : "",
         handle, error != nullptr ? error : "");
  }
  return handle;
}

void *dll_open(const char *path)
{
  return dll_open2(path, 1);
}

void dll_close(void *handle)
{
  (void)handle;
}

/* The tools load a library only to read its connector's settings; the
 * warning about who may write it is the daemon's. */
void dll_warn_if_writable(const char *path)
{
  (void)path;
}

int dll_yoz_open(connector_t *connector, const char *script, const char *config)
{
  (void)connector;
  (void)script;
  (void)config;
  return 0;
}

} // extern "C"
