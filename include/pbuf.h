/*
 * pbuf.h - the growable array of pointers.
 *
 * A pbuf_t may own its elements through a release rule: a NULL rule
 * releases an element with kjo_free, the rule PBUF_NOFREE (-1 cast to the
 * function type) never releases, any other function is called with the
 * element. Only non-NULL elements are ever released.
 *
 * With `func_sort` set the array keeps itself sorted and unique: appending
 * or inserting an element equal to one already present drops the new one
 * without releasing it (the caller still owns it).
 *
 * Invariant: slots from `used` up to `allocated` hold NULL and `used` is
 * always below `allocated`. A slot in use may hold NULL; most operations
 * skip such slots. The array has no lock: its owner locks around it.
 */
#ifndef QUZ_PBUF_H
#define QUZ_PBUF_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pbuf_func_free_t)(void *element);
typedef int (*pbuf_func_find_t)(void *element, const void *arg);
typedef int (*pbuf_func_find_rw_t)(void *element, void *arg);
typedef int (*pbuf_func_find_ro_t)(const void *element, const void *arg);
typedef void (*pbuf_func_foreach_t)(void *element, void *arg);
typedef void (*pbuf_func_foreach_ro_t)(void *element, const void *arg);
typedef int (*pbuf_func_sort_t)(const void *a, const void *b);

/* The release rule that never releases. */
#define PBUF_NOFREE ((pbuf_func_free_t)(intptr_t)-1)

typedef struct pbuf_t {
  int used;              /* slots in use (they may hold NULL) */
  int allocated;         /* slots allocated */
  int chunksize;         /* growth step, at least 8 */
  void **ptr;            /* the slots */
  pbuf_func_free_t func_free; /* release rule of the elements */
  pbuf_func_sort_t func_sort; /* NULL, or the order of a sorted-unique array */
} pbuf_t;

/* construction and release */
void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_func_free_t func_free);
pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free);
void pbuf_clear(pbuf_t *pbuf);
void pbuf_destroy(pbuf_t *pbuf);
void pbuf_free(pbuf_t *pbuf);

/* size and slots */
int pbuf_size(const pbuf_t *pbuf);
/* Both return 1 when the element was stored, 0 when it was not (NULL array,
 * or an equal element already present in a sorted array). */
int pbuf_append(pbuf_t *pbuf, void *element);
int pbuf_insert(pbuf_t *pbuf, void *element);
void pbuf_appendall(pbuf_t *pbuf, const pbuf_t *tail);
void *pbuf_getat(const pbuf_t *pbuf, int ix);
/* Returns 0, or -1 for a NULL array or a negative index. */
int pbuf_putat(pbuf_t *pbuf, int ix, void *element);
int pbuf_clearat(pbuf_t *pbuf, int ix);

/* search and visit */
void *pbuf_find(const pbuf_t *pbuf, pbuf_func_find_t func, const void *arg);
void *pbuf_find_rw(const pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg);
void pbuf_foreach(const pbuf_t *pbuf, pbuf_func_foreach_t func, void *arg);
void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_func_foreach_ro_t func, const void *arg);

/* removal; each returns the number of elements removed */
int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg,
                       pbuf_func_free_t func_free, int dopack);
int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg);
int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_func_find_ro_t func, const void *arg);
int pbuf_compress(pbuf_t *pbuf);
int pbuf_remove2(pbuf_t *pbuf, const void *element, pbuf_func_free_t func_free);
int pbuf_remove(pbuf_t *pbuf, const void *element);
void *pbuf_extractfirst(pbuf_t *pbuf);
void *pbuf_extractlast(pbuf_t *pbuf);

/* order */
/* func receives pointers to two slots, as the C library's qsort does. */
void pbuf_sort(pbuf_t *pbuf, pbuf_func_sort_t func);
int pbuf_unique(pbuf_t *pbuf, pbuf_func_sort_t func);
void pbuf_move(pbuf_t *pbuf, int amount);
void pbuf_randomize(pbuf_t *pbuf);

/* callbacks */
int pbuf_cmp_pointer(void *element, const void *arg);
int pbuf_diff_pointer(const void *a, const void *b);
int pbuf_diff_pointer2(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
