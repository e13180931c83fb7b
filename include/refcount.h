/*
 * refcount.h - a holder whose shared object can be replaced while others
 * still use the old one.
 *
 * `refcounter_get` hands out the current refobj_t with one more holder;
 * `refcounter_set` installs a new object and marks the old one replaced.
 * A replaced object is freed exactly once: by `refcounter_set` when nobody
 * holds it, or by the `refobj_release` that drops its last holder. Both
 * decisions are taken under the object's lock. Lock order: the holder's
 * lock before the object's lock.
 */
#ifndef QUZ_REFCOUNT_H
#define QUZ_REFCOUNT_H

#include "mutex.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*refobj_func_free_t)(void *p);

/* flags bit 0: replaced, no longer current */
#define REFOBJ_REPLACED 0x1

typedef struct refobj_t {
  int refs;                     /* number of holders */
  int flags;                    /* REFOBJ_REPLACED */
  mutex_t *lock;
  void *p;                      /* the shared object */
  refobj_func_free_t func_free; /* release of p; NULL means kjo_free */
} refobj_t;

typedef struct refcounter_t {
  mutex_t *lock;
  refobj_t *current;            /* NULL when there is no object */
} refcounter_t;

/* A holder with static storage, empty and usable before any set-up call:
 *   mutex_t x_lock = MUTEX_INITIALIZER;
 *   refcounter_t x = REFCOUNTER_INITIALIZER(&x_lock);
 * It is emptied with refcounter_set(&x, NULL, NULL), never passed to
 * refcounter_free. */
#define REFCOUNTER_INITIALIZER(lock) {(lock), NULL}

refcounter_t *refcounter_create(void *p, refobj_func_free_t func_free);
/* Makes new_p current (none when NULL); the previous object is released
 * now when nobody holds it, else by its last refobj_release. */
void refcounter_set(refcounter_t *counter, void *new_p, refobj_func_free_t func_free);
/* Returns the current object with one more holder and stores its object in
 * *pp; NULL (and *pp unchanged) when there is none. */
refobj_t *refcounter_get(refcounter_t *counter, void **pp);
void refobj_release(refobj_t *obj);
void refcounter_free(refcounter_t *counter);

/* A holder of a text (a setting that a refresh replaces whole while other
 * threads read it). refcounter_set_text makes a copy of text current
 * (none when NULL); refcounter_get_text returns the current text with one
 * more holder in *hold (NULL, and *hold NULL, when there is none): it stays
 * valid and unchanged until refobj_release(*hold). */
void refcounter_set_text(refcounter_t *counter, const char *text);
const vbuf_t *refcounter_get_text(refcounter_t *counter, refobj_t **hold);

#ifdef __cplusplus
}
#endif

#endif
