/*
 * list_ll.cpp - the linked-list implementation of list_t.
 *
 * A doubly linked list of separately allocated nodes. Without a compare
 * function `func_insert` pushes at the head and `func_insertx` appends at
 * the tail; with one, `func_insert` places a new item before its equals
 * and `func_insertx` after them. No lock: the list front holds its own.
 */
#include "listtype.h"

namespace {

struct llnode_t { // struct _llnode
  llnode_t *prev;
  llnode_t *next;
  void *data;
};

struct ll_t {
  llnode_t *head;
  llnode_t *tail;
  int size;
  list_compare_func_t func;
};

ll_t *as_ll(void *impl)
{
  return static_cast<ll_t *>(impl);
}

// Links a new node for data before `at` (NULL: at the tail).
void link_before(ll_t *ll, llnode_t *at, void *data)
{
  auto *n = static_cast<llnode_t *>(kjo_malloc(sizeof(llnode_t)));
  n->data = data;
  n->next = at;
  n->prev = at != nullptr ? at->prev : ll->tail;
  if (n->prev != nullptr)
    n->prev->next = n;
  else
    ll->head = n;
  if (at != nullptr)
    at->prev = n;
  else
    ll->tail = n;
  ll->size++;
}

// Unlinks and frees a node; returns its item.
void *unlink(ll_t *ll, llnode_t *n)
{
  if (n->prev != nullptr)
    n->prev->next = n->next;
  else
    ll->head = n->next;
  if (n->next != nullptr)
    n->next->prev = n->prev;
  else
    ll->tail = n->prev;
  ll->size--;
  void *data = n->data;
  kjo_free(n);
  return data;
}

void ll_destroy(void *impl, list_destroy_func_t release)
{
  ll_t *ll = as_ll(impl);
  while (ll->head != nullptr) {
    void *item = unlink(ll, ll->head);
    if (item == nullptr)
      continue;
    if (release != nullptr)
      release(item);
    else
      kjo_free(item);
  }
  kjo_free(ll);
}

int ll_size(void *impl)
{
  return as_ll(impl)->size;
}

void ll_insert(void *impl, void *item)
{
  ll_t *ll = as_ll(impl);
  llnode_t *at = ll->head;
  if (ll->func != nullptr)
    while (at != nullptr && ll->func(item, at->data) > 0)
      at = at->next;
  link_before(ll, at, item);
}

void ll_insertx(void *impl, void *item)
{
  ll_t *ll = as_ll(impl);
  // Walk back from the tail to the last item not greater than the new one.
  llnode_t *after = ll->tail;
  if (ll->func != nullptr)
    while (after != nullptr && ll->func(item, after->data) < 0)
      after = after->prev;
  link_before(ll, after != nullptr ? after->next : ll->head, item);
}

void *ll_extractfirst(void *impl)
{
  ll_t *ll = as_ll(impl);
  return ll->head != nullptr ? unlink(ll, ll->head) : nullptr;
}

void ll_foreach(void *impl, list_foreach_func_t visitor, void *arg)
{
  for (llnode_t *n = as_ll(impl)->head; n != nullptr; n = n->next)
    visitor(n->data, arg);
}

llnode_t *first_match(ll_t *ll, list_compare_func_t predicate, const void *arg)
{
  for (llnode_t *n = ll->head; n != nullptr; n = n->next)
    if (predicate(n->data, arg) != 0)
      return n;
  return nullptr;
}

llnode_t *first_equal(ll_t *ll, const void *arg)
{
  if (ll->func == nullptr)
    return nullptr;
  for (llnode_t *n = ll->head; n != nullptr; n = n->next)
    if (ll->func(arg, n->data) == 0)
      return n;
  return nullptr;
}

void *ll_xsearch(void *impl, list_compare_func_t predicate, const void *arg)
{
  llnode_t *n = first_match(as_ll(impl), predicate, arg);
  return n != nullptr ? n->data : nullptr;
}

void *ll_find(void *impl, const void *arg)
{
  llnode_t *n = first_equal(as_ll(impl), arg);
  return n != nullptr ? n->data : nullptr;
}

void *ll_extract(void *impl, const void *arg)
{
  ll_t *ll = as_ll(impl);
  llnode_t *n = first_equal(ll, arg);
  return n != nullptr ? unlink(ll, n) : nullptr;
}

void *ll_extractbyfunc(void *impl, list_compare_func_t predicate, const void *arg)
{
  ll_t *ll = as_ll(impl);
  llnode_t *n = first_match(ll, predicate, arg);
  return n != nullptr ? unlink(ll, n) : nullptr;
}

pbuf_t *ll_extractall(void *impl, list_extract_all_func_t take, void *arg)
{
  ll_t *ll = as_ll(impl);
  pbuf_t *taken = nullptr;
  llnode_t *n = ll->head;
  while (n != nullptr) {
    llnode_t *next = n->next;
    if (take(n->data, arg) != 0) {
      if (taken == nullptr)
        taken = pbuf_create(8, 0, PBUF_NOFREE);
      pbuf_append(taken, unlink(ll, n));
    }
    n = next;
  }
  return taken;
}

} // namespace

void ll_register(list_t *list, list_compare_func_t compare)
{
  auto *ll = static_cast<ll_t *>(kjo_calloc(1, sizeof(ll_t)));
  ll->func = compare;
  list->list = ll;
  list->func_destroy = ll_destroy;
  list->func_size = ll_size;
  list->func_insert = ll_insert;
  list->func_insertx = ll_insertx;
  list->func_extractfirst = ll_extractfirst;
  list->func_foreach = ll_foreach;
  list->func_xsearch = ll_xsearch;
  list->func_find = ll_find;
  list->func_extract = ll_extract;
  list->func_extractbyfunc = ll_extractbyfunc;
  list->func_extractall = ll_extractall;
  list->func_extractbyfunc_grouped = nullptr; // no order to skip by
}
