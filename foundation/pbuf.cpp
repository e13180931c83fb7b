/*
 * pbuf.cpp - the growable array of pointers.
 *
 * The array keeps `used < allocated` and NULL in every slot from `used`
 * on, so a slot past the end can always be read as empty. Growth is in
 * whole chunks. With `func_sort` set, appends and inserts go through a
 * binary search that keeps the array sorted and free of equal elements.
 */
#include "pbuf.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/rand.h>

namespace {

void release(pbuf_func_free_t func, void *element)
{
  if (element == nullptr || func == PBUF_NOFREE)
    return;
  if (func == nullptr)
    kjo_free(element);
  else
    func(element);
}

// Makes room for n more slots: afterwards used + n < allocated.
void ensure(pbuf_t *pbuf, int n)
{
  if (pbuf->used + n < pbuf->allocated)
    return;
  int chunk = pbuf->chunksize >= 8 ? pbuf->chunksize : 8;
  int newsize = chunk * ((pbuf->used + n) / chunk + 1);
  pbuf->ptr = static_cast<void **>(kjo_realloc(pbuf->ptr, sizeof(void *) * (size_t)newsize));
  memset(pbuf->ptr + pbuf->allocated, 0, sizeof(void *) * (size_t)(newsize - pbuf->allocated));
  pbuf->allocated = newsize;
}

// Drops trailing NULL slots from `used`.
void trim_tail(pbuf_t *pbuf)
{
  while (pbuf->used > 0 && pbuf->ptr[pbuf->used - 1] == nullptr)
    pbuf->used--;
}

// Moves the non-NULL slots together, keeping their order.
void pack(pbuf_t *pbuf)
{
  int o = 0;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] != nullptr)
      pbuf->ptr[o++] = pbuf->ptr[i];
  for (int i = o; i < pbuf->used; i++)
    pbuf->ptr[i] = nullptr;
  pbuf->used = o;
}

// Lowest index whose element compares not less than element.
int lower_bound(const pbuf_t *pbuf, const void *element)
{
  int lo = 0, hi = pbuf->used;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (pbuf->func_sort(pbuf->ptr[mid], element) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void insert_at(pbuf_t *pbuf, int ix, void *element)
{
  ensure(pbuf, 1);
  memmove(pbuf->ptr + ix + 1, pbuf->ptr + ix, sizeof(void *) * (size_t)(pbuf->used - ix));
  pbuf->ptr[ix] = element;
  pbuf->used++;
}

int sorted_insert(pbuf_t *pbuf, void *element)
{
  ensure(pbuf, 1);
  int ix = lower_bound(pbuf, element);
  if (ix < pbuf->used && pbuf->func_sort(pbuf->ptr[ix], element) == 0)
    return 0; // an equal element is present: the caller keeps the new one
  insert_at(pbuf, ix, element);
  return 1;
}

template <typename Pred>
int remove_if(pbuf_t *pbuf, Pred pred, pbuf_func_free_t func_free, bool dopack)
{
  int removed = 0;
  for (int i = 0; i < pbuf->used; i++) {
    void *e = pbuf->ptr[i];
    if (e != nullptr && pred(e)) {
      pbuf->ptr[i] = nullptr;
      release(func_free, e);
      removed++;
    }
  }
  if (dopack)
    pack(pbuf);
  else
    trim_tail(pbuf);
  return removed;
}

uint64_t random64()
{
  uint64_t r;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) == 1)
    return r;
  // The generator can only fail when it cannot be seeded; a shuffle still
  // needs some order, so fall back to the C++ engine.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

} // namespace

void pbuf_init(pbuf_t *pbuf, int size, int chunksize, pbuf_func_free_t func_free)
{
  if (pbuf == nullptr)
    return;
  if (size <= 0)
    size = 1;
  if (chunksize <= 0)
    chunksize = size / 2;
  if (chunksize < 8)
    chunksize = 8;
  pbuf->used = 0;
  pbuf->allocated = size;
  pbuf->chunksize = chunksize;
  pbuf->ptr = static_cast<void **>(kjo_calloc((size_t)size, sizeof(void *)));
  pbuf->func_free = func_free;
  pbuf->func_sort = nullptr;
}

pbuf_t *pbuf_create(int size, int chunksize, pbuf_func_free_t func_free)
{
  pbuf_t *pbuf = static_cast<pbuf_t *>(kjo_malloc(sizeof(pbuf_t)));
  pbuf_init(pbuf, size, chunksize, func_free);
  return pbuf;
}

void pbuf_clear(pbuf_t *pbuf)
{
  if (pbuf == nullptr)
    return;
  // Slots are emptied before their element is released, so a release
  // function that looks at the array never sees a freed element.
  for (int i = 0; i < pbuf->used; i++) {
    void *e = pbuf->ptr[i];
    pbuf->ptr[i] = nullptr;
    release(pbuf->func_free, e);
  }
  pbuf->used = 0;
}

void pbuf_destroy(pbuf_t *pbuf)
{
  if (pbuf == nullptr)
    return;
  pbuf_clear(pbuf);
  kjo_free(pbuf->ptr);
  pbuf->ptr = nullptr;
  pbuf->allocated = 0;
}

void pbuf_free(pbuf_t *pbuf)
{
  if (pbuf == nullptr)
    return;
  pbuf_destroy(pbuf);
  kjo_free(pbuf);
}

int pbuf_size(const pbuf_t *pbuf)
{
  return pbuf != nullptr ? pbuf->used : 0;
}

int pbuf_append(pbuf_t *pbuf, void *element)
{
  if (pbuf == nullptr)
    return 0;
  if (pbuf->func_sort != nullptr)
    return sorted_insert(pbuf, element);
  ensure(pbuf, 1);
  pbuf->ptr[pbuf->used++] = element;
  return 1;
}

int pbuf_insert(pbuf_t *pbuf, void *element)
{
  if (pbuf == nullptr)
    return 0;
  if (pbuf->func_sort != nullptr)
    return sorted_insert(pbuf, element);
  insert_at(pbuf, 0, element);
  return 1;
}

void pbuf_appendall(pbuf_t *pbuf, const pbuf_t *tail)
{
  if (pbuf == nullptr || tail == nullptr || tail->used == 0)
    return;
  int n = tail->used; // read first: tail may be pbuf itself
  ensure(pbuf, n);
  memmove(pbuf->ptr + pbuf->used, tail->ptr, sizeof(void *) * (size_t)n);
  pbuf->used += n;
  if (pbuf->func_sort != nullptr && pbuf->used >= 2) {
    pbuf_func_sort_t cmp = pbuf->func_sort;
    std::stable_sort(pbuf->ptr, pbuf->ptr + pbuf->used,
                     [cmp](const void *a, const void *b) { return cmp(a, b) < 0; });
  }
}

void *pbuf_getat(const pbuf_t *pbuf, int ix)
{
  if (pbuf == nullptr || ix < 0 || ix >= pbuf->used)
    return nullptr;
  return pbuf->ptr[ix];
}

int pbuf_putat(pbuf_t *pbuf, int ix, void *element)
{
  if (pbuf == nullptr || ix < 0)
    return -1;
  if (ix >= pbuf->used)
    ensure(pbuf, ix + 1 - pbuf->used);
  void *old = pbuf->ptr[ix];
  pbuf->ptr[ix] = element;
  if (ix >= pbuf->used)
    pbuf->used = ix + 1;
  // Storing the pointer that is already there must not free it.
  if (old != element)
    release(pbuf->func_free, old);
  trim_tail(pbuf);
  return 0;
}

int pbuf_clearat(pbuf_t *pbuf, int ix)
{
  if (pbuf == nullptr || ix < 0 || ix >= pbuf->used || pbuf->ptr[ix] == nullptr)
    return 0;
  void *old = pbuf->ptr[ix];
  pbuf->ptr[ix] = nullptr;
  trim_tail(pbuf);
  release(pbuf->func_free, old);
  return 1;
}

void *pbuf_find(const pbuf_t *pbuf, pbuf_func_find_t func, const void *arg)
{
  if (pbuf == nullptr || func == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] != nullptr && func(pbuf->ptr[i], arg))
      return pbuf->ptr[i];
  return nullptr;
}

void *pbuf_find_rw(const pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg)
{
  if (pbuf == nullptr || func == nullptr)
    return nullptr;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] != nullptr && func(pbuf->ptr[i], arg))
      return pbuf->ptr[i];
  return nullptr;
}

void pbuf_foreach(const pbuf_t *pbuf, pbuf_func_foreach_t func, void *arg)
{
  if (pbuf == nullptr || func == nullptr)
    return;
  // `used` and `ptr` are read again at every step: the callback may change
  // the array.
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] != nullptr)
      func(pbuf->ptr[i], arg);
}

void pbuf_foreach_ro(const pbuf_t *pbuf, pbuf_func_foreach_ro_t func, const void *arg)
{
  if (pbuf == nullptr || func == nullptr)
    return;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] != nullptr)
      func(pbuf->ptr[i], arg);
}

int pbuf_removebyfunc2(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg,
                       pbuf_func_free_t func_free, int dopack)
{
  if (pbuf == nullptr || func == nullptr)
    return 0;
  return remove_if(pbuf, [&](void *e) { return func(e, arg) != 0; }, func_free, dopack != 0);
}

int pbuf_removebyfunc(pbuf_t *pbuf, pbuf_func_find_rw_t func, void *arg)
{
  if (pbuf == nullptr)
    return 0;
  return pbuf_removebyfunc2(pbuf, func, arg, pbuf->func_free, 1);
}

int pbuf_removebyfunc_ro(pbuf_t *pbuf, pbuf_func_find_ro_t func, const void *arg)
{
  if (pbuf == nullptr || func == nullptr)
    return 0;
  return remove_if(pbuf, [&](void *e) { return func(e, arg) != 0; }, pbuf->func_free, true);
}

int pbuf_compress(pbuf_t *pbuf)
{
  if (pbuf != nullptr)
    pack(pbuf);
  return 0;
}

int pbuf_remove2(pbuf_t *pbuf, const void *element, pbuf_func_free_t func_free)
{
  if (pbuf == nullptr)
    return 0;
  int removed = 0;
  for (int i = 0; i < pbuf->used; i++)
    if (pbuf->ptr[i] == element) {
      pbuf->ptr[i] = nullptr;
      removed++;
    }
  pack(pbuf);
  // The same pointer in several slots is still one object: release it once.
  if (removed > 0)
    release(func_free, const_cast<void *>(element));
  return removed;
}

int pbuf_remove(pbuf_t *pbuf, const void *element)
{
  if (pbuf == nullptr)
    return 0;
  if (pbuf->func_sort == nullptr)
    return pbuf_remove2(pbuf, element, pbuf->func_free);
  // A sorted array is searched in its own order; the slot found must hold
  // exactly this pointer (an equal but different element is not removed).
  int ix = lower_bound(pbuf, element);
  if (ix >= pbuf->used || pbuf->ptr[ix] != element)
    return 0;
  memmove(pbuf->ptr + ix, pbuf->ptr + ix + 1, sizeof(void *) * (size_t)(pbuf->used - ix - 1));
  pbuf->ptr[--pbuf->used] = nullptr;
  return 1;
}

void *pbuf_extractfirst(pbuf_t *pbuf)
{
  if (pbuf == nullptr || pbuf->used == 0)
    return nullptr;
  void *e = pbuf->ptr[0];
  pbuf_remove2(pbuf, e, PBUF_NOFREE);
  return e;
}

void *pbuf_extractlast(pbuf_t *pbuf)
{
  if (pbuf == nullptr || pbuf->used == 0)
    return nullptr;
  void *e = pbuf->ptr[pbuf->used - 1];
  pbuf->ptr[--pbuf->used] = nullptr;
  return e;
}

void pbuf_sort(pbuf_t *pbuf, pbuf_func_sort_t func)
{
  if (pbuf == nullptr || func == nullptr || pbuf->used < 2)
    return;
  qsort(pbuf->ptr, (size_t)pbuf->used, sizeof(void *), func);
}

int pbuf_unique(pbuf_t *pbuf, pbuf_func_sort_t func)
{
  if (pbuf == nullptr || func == nullptr)
    return 0;
  int o = 0, removed = 0;
  for (int i = 0; i < pbuf->used; i++) {
    void *e = pbuf->ptr[i];
    pbuf->ptr[i] = nullptr;
    if (e == nullptr)
      continue;
    if (o > 0 && func(&pbuf->ptr[o - 1], &e) == 0) {
      release(pbuf->func_free, e);
      removed++;
      continue;
    }
    pbuf->ptr[o++] = e;
  }
  pbuf->used = o;
  return removed;
}

void pbuf_move(pbuf_t *pbuf, int amount)
{
  if (pbuf == nullptr || amount == 0)
    return;
  if (amount > 0) {
    ensure(pbuf, amount);
    memmove(pbuf->ptr + amount, pbuf->ptr, sizeof(void *) * (size_t)pbuf->used);
    memset(pbuf->ptr, 0, sizeof(void *) * (size_t)amount);
    pbuf->used += amount;
    return;
  }
  int n = std::min(-amount, pbuf->used);
  for (int i = 0; i < n; i++) {
    void *e = pbuf->ptr[i];
    pbuf->ptr[i] = nullptr;
    release(pbuf->func_free, e);
  }
  memmove(pbuf->ptr, pbuf->ptr + n, sizeof(void *) * (size_t)(pbuf->used - n));
  memset(pbuf->ptr + pbuf->used - n, 0, sizeof(void *) * (size_t)n);
  pbuf->used -= n;
}

void pbuf_randomize(pbuf_t *pbuf)
{
  if (pbuf == nullptr || pbuf->used < 2)
    return;
  // Each slot swaps with one strictly after it: a random cyclic
  // permutation, so every element leaves its position.
  for (int i = 0; i < pbuf->used - 1; i++) {
    uint64_t r = random64();
    int j = i + 1 + (int)(r % (uint64_t)(pbuf->used - 1 - i));
    std::swap(pbuf->ptr[i], pbuf->ptr[j]);
  }
}

int pbuf_cmp_pointer(void *element, const void *arg)
{
  return element == arg;
}

int pbuf_diff_pointer(const void *a, const void *b)
{
  uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x > y ? 1 : (x < y ? -1 : 0);
}

int pbuf_diff_pointer2(const void *a, const void *b)
{
  return pbuf_diff_pointer(*static_cast<void *const *>(a), *static_cast<void *const *>(b));
}
