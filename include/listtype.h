/*
 * listtype.h - the thread-safe list.
 *
 * A list_t is a front with two locks, a condition and a dirty flag over
 * one of two registered implementations: a doubly linked list
 * (LISTTYPE_LL) or an ordered AVL tree (LISTTYPE_AVL_TOVRA). Programs
 * register the implementations they use at start-up with
 * list_add_registrar before creating any list.
 *
 * Every single operation takes `singleoperationlock` for its duration;
 * `permanentlock` (list_lock / list_unlock) serialises multi-step callers
 * without blocking single operations of other threads. Lock order:
 * `permanentlock` before `singleoperationlock`.
 *
 * The dirty flag wakes workers for events that are not insertions:
 * list_wakeup and list_insertx set it, every extraction clears it, and
 * list_timedwait returns at once while it is set.
 */
#ifndef QUZ_LISTTYPE_H
#define QUZ_LISTTYPE_H

#include <pthread.h>

#include "std.h"
#include "mutex.h"
#include "pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  LISTTYPE_LL = 0,
  LISTTYPE_AVL_TOVRA = 1
} listtype_t;

/* The result of a wait whose time ran out (ETIMEDOUT). */
#define LIST_TIMEDOUT 110

/* Ordering (negative, 0, positive) of an item against an argument. */
typedef int (*list_compare_func_t)(const void *item, const void *arg);
/* Non-zero: take the item. */
typedef int (*list_extract_all_func_t)(void *item, void *arg);
typedef void (*list_foreach_func_t)(void *item, void *arg);
typedef void (*list_destroy_func_t)(void *item);

typedef struct list_t list_t;
/* Fills the list's implementation and operation slots. */
typedef void (*list_registrar_t)(list_t *list, list_compare_func_t compare);

struct list_t {
  int type;                      /* left 0 by the list functions */
  mutex_t *permanentlock;        /* list_lock / list_unlock */
  mutex_t *singleoperationlock;  /* every single operation; mutex of nonempty */
  pthread_cond_t nonempty;       /* broadcast on insertion, wake-up, extraction */
  int isdirty;                   /* wake-up flag */
  void *list;                    /* the implementation's own object */
  list_destroy_func_t item_destroy_func; /* NULL: kjo_free */
  void (*func_destroy)(void *impl, list_destroy_func_t release);
  int (*func_size)(void *impl);
  void (*func_insert)(void *impl, void *item);
  void (*func_insertx)(void *impl, void *item);
  void *(*func_extractfirst)(void *impl);
  void (*func_foreach)(void *impl, list_foreach_func_t visitor, void *arg);
  void *(*func_xsearch)(void *impl, list_compare_func_t predicate, const void *arg);
  void *(*func_find)(void *impl, const void *arg);
  void *(*func_extract)(void *impl, const void *arg);
  void *(*func_extractbyfunc)(void *impl, list_compare_func_t predicate, const void *arg);
  pbuf_t *(*func_extractall)(void *impl, list_extract_all_func_t take, void *arg);
  /* NULL for an implementation without order: list_extractbyfunc_grouped
   * then visits every item. */
  void *(*func_extractbyfunc_grouped)(void *impl, list_compare_func_t predicate, const void *arg,
                                      list_compare_func_t after);
};

/* registrars */
void list_add_registrar(int type, list_registrar_t registrar);
void list_clear_registrars(void);
void ll_register(list_t *list, list_compare_func_t compare);
void avl_tovra_register(list_t *list, list_compare_func_t compare);

/* creation and release; NULL for an unregistered type (logged) */
list_t *list_create2(int type, list_compare_func_t compare, list_destroy_func_t release,
                     const char *funcname);
list_t *list_create_fast(int type, list_compare_func_t compare);
/* No thread may be waiting on the list. Remaining items are released. */
void list_destroy(list_t *list);

/* multi-step lock: 1 on success, 0 on failure or for NULL */
int list_lock(list_t *list);
int list_unlock(list_t *list);

int list_size(list_t *list);
/* Inserts in compare order (head of a linked list without compare) and
 * wakes every waiter. */
void list_insert(list_t *list, void *item);
/* Linked lists only: inserts after equal items (tail without compare),
 * sets the dirty flag and wakes every waiter. */
void list_insertx(list_t *list, void *item);
/* Clears the dirty flag; the first item or NULL. */
void *list_extractfirst(list_t *list);
/* The first item, waiting once up to msecs (forever when <= 0) when the
 * list is empty; NULL when none came. The dirty flag is not used. */
void *list_timed_extractfirst(list_t *list, int msecs);
/* Waits once for an insertion or wake-up (not at all while the dirty flag
 * is set; forever when msecs <= 0). Returns 1 when the list then holds
 * items (the flag is left as it is); otherwise clears the flag and returns
 * 0 (woken, or no wait) or 110 (the time ran out). */
int list_timedwait(list_t *list, int msecs);
void list_wakeup(list_t *list);
void list_setdirty(list_t *list, int flag);
/* The visitor runs under the operation lock and must not use the list. */
void list_foreach(list_t *list, list_foreach_func_t visitor, void *arg);
/* Linked lists only: the first item for which predicate is non-zero. */
void *list_search(list_t *list, list_compare_func_t predicate, const void *arg);
/* The item comparing equal to arg (compare function required). */
void *list_find(list_t *list, const void *arg);
/* Clear the dirty flag and remove; wake waiters when something went. */
void *list_extract(list_t *list, const void *arg);
void *list_extractbyfunc(list_t *list, list_compare_func_t predicate, const void *arg);
/* What the predicate of list_extractbyfunc_grouped says of an item. */
#define LIST_SKIP 0
#define LIST_TAKE 1
#define LIST_SKIP_GROUP 2
/* As list_extractbyfunc, for lists whose later items can be known to fail
 * the predicate as well: LIST_SKIP_GROUP passes over the item and every
 * item after it up to the first for which after(item, skipped item) is
 * non-zero. after(x, x) must be 0, and once non-zero along the list's
 * order it must stay so. An ordered list finds that item by a descent of
 * its tree instead of visiting those in between; a linked list visits
 * them all. */
void *list_extractbyfunc_grouped(list_t *list, list_compare_func_t predicate, const void *arg,
                                 list_compare_func_t after);
/* Every item for which take is non-zero, in a new array that does not own
 * them (release rule -1). A linked list gives NULL when none matched, an
 * AVL list an empty array. */
pbuf_t *list_extractall(list_t *list, list_extract_all_func_t take, void *arg);

#ifdef __cplusplus
}
#endif

#endif
