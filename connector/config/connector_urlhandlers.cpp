/*
 * connector_urlhandlers.cpp - the URL handlers of an HTTP connector kept
 * across configuration passes.
 *
 * Every pass parses the connector's URLHANDLER lines into fresh records;
 * the merge keeps a record that names the same library file and function
 * (its library stays loaded and its call statistics go on), adds the new
 * ones that could be prepared, and drops the ones no longer configured.
 *
 * Readers (the log-rotation walk, the HTTP server's prefix lookup) may run
 * while a pass merges. So the connector holds its handlers as a set behind
 * a reference-counted holder: the merge builds the next set aside and
 * swaps it in whole, and a reader holds the set it took until it releases
 * it. A record that left the configuration stays alive with the set that
 * last listed it and is freed when that set dies, with its library use;
 * kept records pass from set to set and are freed only with the last one.
 * Library handles are use-counted (dll_open), so freeing the duplicate
 * record of a kept handler gives back only the duplicate's own use.
 *
 * A set is freed on the merging thread whenever it can be: the merge waits
 * (briefly) for readers of the old set to let go, because a reader that
 * drops the last hold would free records under whatever lock it holds
 * (the rotation walk holds the log lock, and freeing a library logs).
 *
 * A kept record's fields change under its own lock (flags, prefix); the
 * prefix lookup reads them under that lock.
 */
#include <ctime>
#include <cstring>

#include "config.h"
#include "registry/registry.h"
#include "scoped.h"
#include "plugin.h"
#include "refcount.h"
#include "xlog.h"
#include "xstring.h"

namespace {

/* One published set of handlers. A set owns its records until a merge
 * passes them on to the next set: then it owns only `dropped`, the
 * records that the next set no longer lists. Both `passed_on` and
 * `dropped` are written before the next set is published and read by
 * nobody but the set's release. */
struct urlhandler_set {
  pbuf_t *list;
  pbuf_t *dropped;
  bool passed_on;
};

void free_record(void *record)
{
  http_pluginconfig_free(static_cast<http_pluginconfig_t *>(record));
}

void urlhandler_set_free(void *p)
{
  auto *set = static_cast<urlhandler_set *>(p);
  if (set == nullptr)
    return;
  if (!set->passed_on)
    pbuf_foreach(set->list, [](void *record, void *) { free_record(record); }, nullptr);
  pbuf_free(set->list);
  pbuf_free(set->dropped);
  kjo_free(set);
}

urlhandler_set *urlhandler_set_create(int size)
{
  auto *set = static_cast<urlhandler_set *>(kjo_calloc(1, sizeof(urlhandler_set)));
  set->list = pbuf_create(size > 0 ? size : 1, 0, PBUF_NOFREE);
  set->dropped = pbuf_create(1, 0, free_record);
  return set;
}

const char *cname(const connector_t *c)
{
  return c != nullptr && c->name != nullptr ? c->name : "";
}

int record_flags(http_pluginconfig_t *record)
{
  mutex_lock(record->lock);
  int flags = record->flags;
  mutex_unlock(record->lock);
  return flags;
}

/* The instance count of a record's call queue, or 1 without a queue. */
int queue_instances(const http_pluginconfig_t *record)
{
  pluginq_t *q = record->queue;
  if (q == nullptr)
    return 1;
  mutex_lock(q->lock);
  int n = q->instances;
  mutex_unlock(q->lock);
  return n;
}

void free_records(pbuf_t *records)
{
  for (int i = 0; i < pbuf_size(records); i++)
    http_pluginconfig_free(static_cast<http_pluginconfig_t *>(pbuf_getat(records, i)));
  pbuf_free(records);
}

/* Releases the merge's own hold on a replaced set, after waiting (a few
 * seconds at most) for other readers to let go, so that the set is freed
 * here and not by a reader. */
void retire(refobj_t *hold)
{
  if (hold == nullptr)
    return;
  for (int i = 0; i < 5000; i++) {
    mutex_lock(hold->lock);
    int refs = hold->refs;
    mutex_unlock(hold->lock);
    if (refs <= 1)
      break;
    struct timespec ts = {0, 1000000L};
    nanosleep(&ts, nullptr);
  }
  refobj_release(hold);
}

} // namespace

int http_pluginconfig_equal(const http_pluginconfig_t *a, const http_pluginconfig_t *b)
{
  if (a == nullptr || b == nullptr)
    return 0;
  bool files = (a->filename == nullptr && b->filename == nullptr) ||
               (a->filename != nullptr && b->filename != nullptr && strcmp(a->filename, b->filename) == 0);
  bool funcs = (a->funcname == nullptr && b->funcname == nullptr) ||
               (a->funcname != nullptr && b->funcname != nullptr && strcmp(a->funcname, b->funcname) == 0);
  return files && funcs ? 1 : 0;
}

int http_pluginconfig_should_remove(http_pluginconfig_t *record)
{
  if (record == nullptr)
    return 0;
  int flags = record_flags(record);
  xlog(XF_GENERAL + XL_DEBUG2, "%s: plugin with config at %p in file `%s' has flags 0x%02x (remove = 0x%02x)\n",
       __func__, static_cast<void *>(record), xgetnotnull(record->filename), static_cast<unsigned>(flags),
       static_cast<unsigned>(flags & HTTP_PLUGINCONFIG_REMOVE));
  return flags & HTTP_PLUGINCONFIG_REMOVE;
}

void connector_append_nonfailed_configs(connector_t *connector, pbuf_t *list, pbuf_t *newrecords)
{
  for (int i = 0; i < pbuf_size(newrecords); i++) {
    auto *record = static_cast<http_pluginconfig_t *>(pbuf_getat(newrecords, i));
    if (record == nullptr)
      continue;
    int flags = record_flags(record);
    if (connector != nullptr)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: %s url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
           __func__, cname(connector), xgetnotnull(record->filename), xgetnotnull(record->funcname),
           static_cast<unsigned>(flags), static_cast<void *>(record));
    else
      xlog(XF_GENERAL + XL_DEBUG2, "%s: url handler in `%s' with func `%s' has flags 0x%02x in config at %p\n",
           __func__, xgetnotnull(record->filename), xgetnotnull(record->funcname), static_cast<unsigned>(flags),
           static_cast<void *>(record));
    if ((flags & HTTP_PLUGINCONFIG_UNUSABLE) != 0) {
      http_pluginconfig_free(record);
      continue;
    }
    http_pluginconfig_checktimestamp(record);
    pbuf_append(list, record);
  }
  pbuf_free(newrecords);
}

int connector_set_pluginconfigs(connector_t *connector, refcounter_t **holder, pbuf_t *newrecords)
{
  if (holder == nullptr) {
    free_records(newrecords);
    return 0;
  }
  void *p = nullptr;
  refobj_t *hold = refcounter_get(*holder, &p);
  auto *old = static_cast<urlhandler_set *>(p);
  if (old == nullptr && newrecords == nullptr) {
    refobj_release(hold);
    return 0;
  }
  if (connector != nullptr)
    xlog(XF_GENERAL + XL_DEBUG, "%s: %s %d new handlers, old list at %p\n", __func__, cname(connector),
         pbuf_size(newrecords), static_cast<void *>(old));
  else
    xlog(XF_GENERAL + XL_DEBUG, "%s: %d new handlers, old list at %p\n", __func__, pbuf_size(newrecords),
         static_cast<void *>(old));
  // Without instances nobody serves requests: the list stays as it is, and
  // the records parsed for it are given back with their libraries.
  if (connector != nullptr && connector->instances <= 0) {
    free_records(newrecords);
    refobj_release(hold);
    return 0;
  }
  for (int i = 0; old != nullptr && i < pbuf_size(old->list); i++) {
    auto *record = static_cast<http_pluginconfig_t *>(pbuf_getat(old->list, i));
    if (record != nullptr && queue_instances(record) <= 0) {
      xlog(XF_GENERAL + XL_ERROR, "%s: plugin `%s' is used, despite having no instances.\n", __func__,
           xgetnotnull(record->queue->name));
      free_records(newrecords);
      refobj_release(hold);
      return -1;
    }
  }

  urlhandler_set *next = urlhandler_set_create(pbuf_size(newrecords) + (old != nullptr ? pbuf_size(old->list) : 0));
  if (old == nullptr) {
    connector_append_nonfailed_configs(connector, next->list, newrecords);
    if (*holder == nullptr)
      // Readers may look for the holder meanwhile: it appears whole.
      __atomic_store_n(holder, refcounter_create(next, urlhandler_set_free), __ATOMIC_RELEASE);
    else
      refcounter_set(*holder, next, urlhandler_set_free);
    refobj_release(hold);
    return 0;
  }

  // Every old record is up for removal until a new line names it again.
  for (int i = 0; i < pbuf_size(old->list); i++) {
    auto *record = static_cast<http_pluginconfig_t *>(pbuf_getat(old->list, i));
    mutex_lock(record->lock);
    record->flags &= ~(HTTP_PLUGINCONFIG_UNUSABLE | HTTP_PLUGINCONFIG_REMOVE | HTTP_PLUGINCONFIG_CHANGED);
    record->flags |= HTTP_PLUGINCONFIG_REMOVE;
    mutex_unlock(record->lock);
  }
  int n = pbuf_size(newrecords) > 0 ? pbuf_size(newrecords) : 1;
  pbuf_t *added = pbuf_create(n, 0, PBUF_NOFREE);
  pbuf_t *duplicates = pbuf_create(n, 0, PBUF_NOFREE);
  for (int i = 0; i < pbuf_size(newrecords); i++) {
    auto *fresh = static_cast<http_pluginconfig_t *>(pbuf_getat(newrecords, i));
    if (fresh == nullptr)
      continue;
    http_pluginconfig_t *kept = nullptr;
    for (int j = 0; j < pbuf_size(old->list) && kept == nullptr; j++) {
      auto *record = static_cast<http_pluginconfig_t *>(pbuf_getat(old->list, j));
      if (http_pluginconfig_equal(record, fresh))
        kept = record;
    }
    if (kept == nullptr) {
      pbuf_append(added, fresh);
      continue;
    }
    if (connector != nullptr)
      xlog(XF_GENERAL + XL_DEBUG2, "%s: %s used file `%s' func `%s' before in config at %p\n", __func__,
           cname(connector), xgetnotnull(kept->filename), xgetnotnull(kept->funcname), static_cast<void *>(kept));
    else
      xlog(XF_GENERAL + XL_DEBUG2, "%s: used file `%s' func `%s' before in config at %p\n", __func__,
           xgetnotnull(kept->filename), xgetnotnull(kept->funcname), static_cast<void *>(kept));
    http_pluginconfig_checktimestamp(kept);
    mutex_lock(kept->lock);
    kept->flags &= ~HTTP_PLUGINCONFIG_REMOVE;
    char *prefix = kept->prefix;
    kept->prefix = xstrdup(xgetnotnull(fresh->prefix));
    mutex_unlock(kept->lock);
    kjo_free(prefix);
    if (kept->queue != nullptr && fresh->queue != nullptr) {
      int n = queue_instances(fresh);
      mutex_lock(kept->queue->lock);
      kept->queue->instances = n;
      mutex_unlock(kept->queue->lock);
    }
    // The duplicate goes with its own use of the library; the kept record
    // keeps its own, so the library stays loaded.
    http_pluginconfig_set_flags(fresh, HTTP_PLUGINCONFIG_REMOVE);
    pbuf_append(duplicates, fresh);
  }
  pbuf_free(newrecords);

  // The next set: the kept records in their order, then the new usable
  // ones. The records left out die with the old set.
  for (int i = 0; i < pbuf_size(old->list); i++) {
    auto *record = static_cast<http_pluginconfig_t *>(pbuf_getat(old->list, i));
    if (http_pluginconfig_should_remove(record))
      pbuf_append(old->dropped, record);
    else
      pbuf_append(next->list, record);
  }
  connector_append_nonfailed_configs(connector, next->list, added);
  free_records(duplicates);
  old->passed_on = true;

  refcounter_set(*holder, next, urlhandler_set_free);
  retire(hold);
  return 0;
}

pbuf_t *connector_urlhandlers_hold(connector_t *connector, refobj_t **hold)
{
  *hold = nullptr;
  refcounter_t *holder = connector != nullptr ? __atomic_load_n(&connector->urlhandlers, __ATOMIC_ACQUIRE) : nullptr;
  if (holder == nullptr)
    return nullptr;
  void *p = nullptr;
  *hold = refcounter_get(holder, &p);
  return p != nullptr ? static_cast<urlhandler_set *>(p)->list : nullptr;
}
