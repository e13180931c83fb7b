/*
 * storage_hooks.cpp - the message-flow functions that loading hands stored
 * records to, reachable through one table so that a test can watch them.
 */
#include "backends.h"

namespace {

const storage_hooks_t owners = {
    dlr_allow_load, dlr_cache_from_load, dlr_flush, kwsessions_add_entry, kwsessions_save_all,
    sat_add_loaded, kwstore_build_key, kwstore_process_record,
};

} // namespace

const storage_hooks_t *storage_hooks = &owners;

const storage_hooks_t *storage_set_hooks(const storage_hooks_t *hooks)
{
  const storage_hooks_t *previous = storage_hooks;
  storage_hooks = hooks != nullptr ? hooks : &owners;
  return previous;
}
