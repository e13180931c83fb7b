/*
 * refcount.cpp - the holder whose object can be swapped while in use.
 *
 * An object is freed exactly once, by whichever of refcounter_set (finding
 * no holders while marking it replaced) and refobj_release (dropping the
 * last holder of a replaced object) comes second; both look at `refs` and
 * the replaced bit under the object's own lock, so they cannot both decide
 * to free it. Lock order: the holder's lock before the object's lock.
 */
#include "refcount.h"

namespace {

refobj_t *refobj_create(void *p, refobj_func_free_t func_free)
{
  refobj_t *obj = static_cast<refobj_t *>(kjo_calloc(1, sizeof(refobj_t)));
  obj->lock = mutex_create2(__func__);
  obj->p = p;
  obj->func_free = func_free;
  return obj;
}

void refobj_destroy(refobj_t *obj)
{
  if (obj->func_free != nullptr)
    obj->func_free(obj->p);
  else
    kjo_free(obj->p);
  mutex_destroy(obj->lock);
  kjo_free(obj);
}

} // namespace

refcounter_t *refcounter_create(void *p, refobj_func_free_t func_free)
{
  refcounter_t *counter = static_cast<refcounter_t *>(kjo_calloc(1, sizeof(refcounter_t)));
  counter->lock = mutex_create2(__func__);
  if (p != nullptr)
    counter->current = refobj_create(p, func_free);
  return counter;
}

void refcounter_set(refcounter_t *counter, void *new_p, refobj_func_free_t func_free)
{
  if (counter == nullptr)
    return;
  refobj_t *fresh = new_p != nullptr ? refobj_create(new_p, func_free) : nullptr;
  bool free_old = false;
  mutex_lock(counter->lock);
  refobj_t *old = counter->current;
  if (old != nullptr) {
    mutex_lock(old->lock);
    old->flags |= REFOBJ_REPLACED;
    free_old = old->refs <= 0;
    mutex_unlock(old->lock);
  }
  counter->current = fresh;
  mutex_unlock(counter->lock);
  if (free_old)
    refobj_destroy(old);
}

refobj_t *refcounter_get(refcounter_t *counter, void **pp)
{
  if (counter == nullptr)
    return nullptr;
  mutex_lock(counter->lock);
  refobj_t *obj = counter->current;
  if (obj != nullptr) {
    mutex_lock(obj->lock);
    obj->refs++;
    if (pp != nullptr)
      *pp = obj->p;
    mutex_unlock(obj->lock);
  }
  mutex_unlock(counter->lock);
  return obj;
}

void refobj_release(refobj_t *obj)
{
  if (obj == nullptr)
    return;
  mutex_lock(obj->lock);
  obj->refs--;
  bool last = (obj->flags & REFOBJ_REPLACED) != 0 && obj->refs <= 0;
  mutex_unlock(obj->lock);
  if (last)
    refobj_destroy(obj);
}

void refcounter_set_text(refcounter_t *counter, const char *text)
{
  refcounter_set(counter, text != nullptr ? vbuf_createbuf(text) : nullptr,
                 [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
}

const vbuf_t *refcounter_get_text(refcounter_t *counter, refobj_t **hold)
{
  void *p = nullptr;
  *hold = refcounter_get(counter, &p);
  return static_cast<const vbuf_t *>(p);
}

void refcounter_free(refcounter_t *counter)
{
  if (counter == nullptr)
    return;
  refcounter_set(counter, nullptr, nullptr);
  mutex_destroy(counter->lock);
  kjo_free(counter);
}
