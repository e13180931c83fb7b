/*
 * Looks into a connector's queues, a tree whose nodes are lists of entries, and flattens them into
 * one vector or empties them. Each function holds the connector's queue lock while it touches the
 * tree.
 */
#include "queued.h"

#include "listtype.h"
#include "scoped.h"
#include "tree.h"

namespace quztest {

namespace {

// Each tree node is one queue, a list of entries.
void collect_list(void *list, void *arg)
{
  list_foreach(static_cast<list_t *>(list),
               [](void *qe, void *a) { static_cast<std::vector<QE *> *>(a)->push_back(static_cast<QE *>(qe)); },
               arg);
}

} // namespace

std::vector<QE *> queued(connector_t *c)
{
  std::vector<QE *> out;
  mutex_guard hold(c->queuelock);
  tree_foreach(c->queues, collect_list, &out);
  return out;
}

std::vector<std::string> queued_ids(connector_t *c)
{
  std::vector<std::string> out;
  mutex_guard hold(c->queuelock);
  std::vector<QE *> entries;
  // Walked here rather than through queued(), whose guard would end before the ids are copied.
  tree_foreach(c->queues, collect_list, &entries);
  for (QE *qe : entries)
    out.push_back(qe_id_s(qe));
  return out;
}

void drop_queued(connector_t *c)
{
  pbuf_t *lists;
  {
    mutex_guard hold(c->queuelock);
    if (c->queues == nullptr)
      return;
    // The predicate accepts every node, so all lists leave the tree under the lock and are freed
    // after it is released.
    lists = tree_extractbyfunc(c->queues, [](void *, void *) { return 1; }, nullptr);
  }
  // Each list frees its entries with it.
  pbuf_foreach(lists, [](void *list, void *) { list_destroy(static_cast<list_t *>(list)); }, nullptr);
  pbuf_free(lists);
}

} // namespace quztest
