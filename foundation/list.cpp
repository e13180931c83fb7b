/*
 * list.cpp - the thread-safe list front.
 *
 * The front owns the locking, the condition and the dirty flag; the
 * implementation (linked list or AVL tree) behind the operation slots has
 * no lock of its own. Every single operation holds `singleoperationlock`
 * for its whole duration, which is also the mutex of `nonempty`, so a
 * blocking extraction releases it only while it waits.
 */
#include "listtype.h"

#include "cond.h"
#include "scoped.h"
#include "xlog.h"

#include <cerrno>

namespace {

// Turns a type number into a working list and forwards the public calls to the implementation
// behind it. A registrar must be added for a type before a list of that type is created; creation
// looks it up and lets it fill the new list's slots, through which later calls go. Insertions,
// successful extractions and explicit wake-ups broadcast to waiting threads, which then look at
// the list again. The dirty flag carries a wake-up over to a list_timedwait that starts after it.
struct registrar_entry {
  int type;
  list_registrar_t registrar;
};

// Filled at start-up before any list exists, freed at exit.
pbuf_t *registrars = nullptr;

list_registrar_t find_registrar(int type)
{
  for (int i = 0; i < pbuf_size(registrars); i++) {
    auto *e = static_cast<registrar_entry *>(pbuf_getat(registrars, i));
    if (e != nullptr && e->type == type)
      return e->registrar;
  }
  return nullptr;
}

list_t *create(int type, list_compare_func_t compare, list_destroy_func_t release,
               mutex_t *(*make_mutex)(const char *), const char *funcname)
{
  list_registrar_t registrar = find_registrar(type);
  if (registrar == nullptr) {
    xlog(XF_GENERAL + XL_ERROR, "%s: Internal error: Can't find list type %d\n", "list_create2",
         type);
    return nullptr;
  }
  // The zeroed memory starts the list with isdirty at 0; the registrar then sets the
  // implementation pointer and the slots.
  auto *list = static_cast<list_t *>(kjo_calloc(1, sizeof(list_t)));
  list->permanentlock = make_mutex(funcname);
  list->singleoperationlock = make_mutex(funcname);
  list->item_destroy_func = release;
  registrar(list, compare);
  pthread_cond_init(&list->nonempty, nullptr);
  return list;
}

// Waits once on `nonempty` (operation lock held); msecs <= 0 waits forever.
int list_do_wait(list_t *list, int msecs)
{
  int rc = quz_cond_locked_wait(&list->nonempty, &list->singleoperationlock->mutex, msecs);
  if (rc != 0 && rc != LIST_TIMEDOUT)
    xlog(XF_GENERAL + XL_DEBUG, "%s: list %p can't wait, ret %d errno %d\n", "list_do_wait",
         (void *)list, rc, errno);
  return rc;
}

void broadcast(list_t *list)
{
  pthread_cond_broadcast(&list->nonempty);
}

} // namespace

void list_add_registrar(int type, list_registrar_t registrar)
{
  if (registrars == nullptr)
    registrars = pbuf_create(4, 0, nullptr);
  for (int i = 0; i < pbuf_size(registrars); i++) {
    auto *e = static_cast<registrar_entry *>(pbuf_getat(registrars, i));
    // A type keeps one entry, so registering it again replaces the registrar for later creations;
    // existing lists keep the slots they were given.
    if (e != nullptr && e->type == type) {
      e->registrar = registrar;
      return;
    }
  }
  auto *e = static_cast<registrar_entry *>(kjo_malloc(sizeof(registrar_entry)));
  e->type = type;
  e->registrar = registrar;
  pbuf_append(registrars, e);
}

void list_clear_registrars(void)
{
  pbuf_free(registrars);
  registrars = nullptr;
}

list_t *list_create2(int type, list_compare_func_t compare, list_destroy_func_t release,
                     const char *funcname)
{
  return create(type, compare, release, mutex_create2, funcname);
}

list_t *list_create_fast(int type, list_compare_func_t compare)
{
  // With no release function, items still in the list at its destruction are freed with kjo_free
  // by both implementations.
  return create(type, compare, nullptr, mutex_create_spinlock2, "list_create_fast");
}

// The locks go before the items, so no other thread may be using the list or waiting on it by now.
// Items still held are released along with the implementation.
void list_destroy(list_t *list)
{
  if (list == nullptr)
    return;
  mutex_destroy(list->permanentlock);
  mutex_destroy(list->singleoperationlock);
  pthread_cond_destroy(&list->nonempty);
  list->func_destroy(list->list, list->item_destroy_func);
  kjo_free(list);
}

// This takes a different lock from the one the single operations use. It therefore excludes only
// other callers of list_lock, and its holder can still call list operations.
int list_lock(list_t *list)
{
  if (list == nullptr)
    return 0;
  return mutex_lock(list->permanentlock);
}

int list_unlock(list_t *list)
{
  if (list == nullptr)
    return 0;
  return mutex_unlock(list->permanentlock);
}

int list_size(list_t *list)
{
  if (list == nullptr)
    return 0;
  mutex_guard hold(list->singleoperationlock);
  return list->func_size(list->list);
}

void list_insert(list_t *list, void *item)
{
  if (list == nullptr)
    return;
  mutex_guard hold(list->singleoperationlock);
  list->func_insert(list->list, item);
  broadcast(list);
}

// On a linked list without a compare function this appends while list_insert pushes at the head:
// after adding A then B, list_extractfirst gives A here but B there.
void list_insertx(list_t *list, void *item)
{
  if (list == nullptr)
    return;
  mutex_guard hold(list->singleoperationlock);
  // Only linked lists provide it; an ordered tree places the item anyway.
  if (list->func_insertx != nullptr)
    list->func_insertx(list->list, item);
  else
    list->func_insert(list->list, item);
  list->isdirty = 1;
  broadcast(list);
}

void *list_extractfirst(list_t *list)
{
  if (list == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  list->isdirty = 0;
  void *item = list->func_extractfirst(list->list);
  // Extractions signal too, so a waiter cannot take a wake-up as proof that an item is there.
  if (item != nullptr)
    broadcast(list);
  return item;
}

void *list_timed_extractfirst(list_t *list, int msecs)
{
  if (list == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  void *item = list->func_extractfirst(list->list);
  // There is one wait and one retry. If another thread takes the item first, or list_wakeup caused
  // the signal, the result is NULL even before msecs have passed.
  if (item == nullptr && list_do_wait(list, msecs) == 0)
    item = list->func_extractfirst(list->list);
  if (item != nullptr)
    broadcast(list);
  return item;
}

int list_timedwait(list_t *list, int msecs)
{
  if (list == nullptr)
    return 0;
  mutex_guard hold(list->singleoperationlock);
  int rc = 0;
  // The flag, not the size, decides whether to wait. After list_wakeup on an empty list with no
  // waiter, the next call skips the wait, clears the flag and returns 0; the call after that
  // waits.
  if (!list->isdirty)
    rc = list_do_wait(list, msecs);
  if (list->func_size(list->list) > 0)
    return 1;
  list->isdirty = 0;
  return rc;
}

void list_wakeup(list_t *list)
{
  if (list == nullptr)
    return;
  mutex_guard hold(list->singleoperationlock);
  list->isdirty = 1;
  broadcast(list);
}

void list_setdirty(list_t *list, int flag)
{
  if (list == nullptr)
    return;
  mutex_guard hold(list->singleoperationlock);
  list->isdirty = flag;
}

void list_foreach(list_t *list, list_foreach_func_t visitor, void *arg)
{
  if (list == nullptr || visitor == nullptr)
    return;
  mutex_guard hold(list->singleoperationlock);
  // The visitor runs under the operation lock and must not remove items, because both
  // implementations step on from the visited node after it returns.
  list->func_foreach(list->list, visitor, arg);
}

void *list_search(list_t *list, list_compare_func_t predicate, const void *arg)
{
  if (list == nullptr || predicate == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  // The tree leaves this slot empty, so there NULL does not mean that nothing matched.
  if (list->func_xsearch == nullptr)
    return nullptr;
  return list->func_xsearch(list->list, predicate, arg);
}

void *list_find(list_t *list, const void *arg)
{
  if (list == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  // The item stays in the list, so once the lock is released another thread may extract and free
  // it.
  return list->func_find(list->list, arg);
}

void *list_extract(list_t *list, const void *arg)
{
  if (list == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  // The flag is cleared even when nothing is found.
  list->isdirty = 0;
  void *item = list->func_extract(list->list, arg);
  if (item != nullptr)
    broadcast(list);
  return item;
}

void *list_extractbyfunc(list_t *list, list_compare_func_t predicate, const void *arg)
{
  if (list == nullptr || predicate == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  list->isdirty = 0;
  void *item = list->func_extractbyfunc(list->list, predicate, arg);
  if (item != nullptr)
    broadcast(list);
  return item;
}

namespace {

struct plain_step {
  list_compare_func_t predicate;
  const void *arg;
};

// A grouped predicate asked without the order to skip by: a group skip is
// an ordinary skip.
int plain_predicate(const void *item, const void *arg)
{
  const auto *step = static_cast<const plain_step *>(arg);
  // The plain slot extracts on a non-zero result, so passing the raw verdict on could take an item
  // that was meant to be skipped.
  return step->predicate(item, step->arg) == LIST_TAKE;
}

} // namespace

void *list_extractbyfunc_grouped(list_t *list, list_compare_func_t predicate, const void *arg,
                                 list_compare_func_t after)
{
  if (list == nullptr || predicate == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  list->isdirty = 0;
  void *item;
  // With items 1a, 1b, 2a in a tree, LIST_SKIP_GROUP on 1a jumps to the first item for which
  // `after` is non-zero, say 2a, without asking about 1b. That search is a descent, so along the
  // order `after` must go from zero to non-zero once.
  if (list->func_extractbyfunc_grouped != nullptr && after != nullptr) {
    item = list->func_extractbyfunc_grouped(list->list, predicate, arg, after);
  } else {
    plain_step step{predicate, arg};
    item = list->func_extractbyfunc(list->list, plain_predicate, &step);
  }
  if (item != nullptr)
    broadcast(list);
  return item;
}

pbuf_t *list_extractall(list_t *list, list_extract_all_func_t take, void *arg)
{
  if (list == nullptr || take == nullptr)
    return nullptr;
  mutex_guard hold(list->singleoperationlock);
  list->isdirty = 0;
  // When nothing is taken, the linked list returns NULL but the tree returns an empty buffer, so
  // callers must handle both.
  pbuf_t *items = list->func_extractall(list->list, take, arg);
  if (items != nullptr)
    broadcast(list);
  return items;
}
