/*
 * connector_driver.cpp - the record of a connector's driver library.
 *
 * A connector whose protocol lives in a library (PROTOCOL "DLL") holds the
 * library's entries in its `protodriver_t`. The library is shut down and
 * closed before every configuration pass and opened again when the
 * section's LIBRARY key is read, so the entries never outlive the library
 * they point into.
 */
#include <cstring>

#include "registry.h"
#include "connector_admin.h"
#include "connector_driver.h"
#include "scoped.h"
#include "plugin.h"

const connector_driver_t connector_no_driver = {};

protodriver_t *protodriver_create(void)
{
  return static_cast<protodriver_t *>(kjo_calloc(1, sizeof(protodriver_t)));
}

void protodriver_free(protodriver_t *driver)
{
  kjo_free(driver);
}

void connector_unload_plugins(connector_t *connector)
{
  connector_t *c = connector;
  if (c == nullptr)
    return;
  bool done = false;
  // The instances hand their entries back until a load is in place again.
  __atomic_store_n(&c->driver_ready, 0, __ATOMIC_RELEASE);
  if (c->protodriver != nullptr && c->protodriver->shutdown != nullptr) {
    c->protodriver->shutdown(c);
    done = true;
  }
  if (c->dllhandle != nullptr) {
    dll_close(c->dllhandle);
    c->dllhandle = nullptr;
    done = true;
  }
  // The driver's own object: its shutdown released what it needed to.
  c->dllconfig = nullptr;
  // The entries pointed into the library that is gone now.
  if (c->protodriver != nullptr)
    memset(c->protodriver, 0, sizeof *c->protodriver);
  if (done)
    CLOG(c, XL_DEBUG, "%s done", c->name);
}
