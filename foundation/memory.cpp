/*
 * memory.cpp - the one family through which the system takes heap memory.
 *
 * A gateway that ran on with a NULL record would lose or corrupt messages
 * later and far from the cause, so exhaustion is fatal here: one line on
 * standard error, then abort. Callers therefore never see NULL for a
 * non-zero request.
 */
#include "std.h"

#include <cstring>

[[noreturn]] static void kjo_out_of_memory(const char *func, size_t size)
{
  fprintf(stderr, "%s: out of memory allocating %zu bytes\n", func, size);
  abort();
}

void *kjo_malloc(size_t size)
{
  void *p = malloc(size ? size : 1);
  if (p == nullptr)
    kjo_out_of_memory(__func__, size);
  return p;
}

void *kjo_calloc(size_t n, size_t size)
{
  void *p = calloc(n ? n : 1, size ? size : 1);
  if (p == nullptr)
    kjo_out_of_memory(__func__, n * size);
  return p;
}

void *kjo_realloc(void *ptr, size_t size)
{
  void *p = realloc(ptr, size ? size : 1);
  if (p == nullptr)
    kjo_out_of_memory(__func__, size);
  return p;
}

void kjo_free(void *ptr)
{
  free(ptr);
}

char *xstrdup(const char *p)
{
  if (p == nullptr)
    return nullptr;
  size_t n = strlen(p) + 1;
  char *q = static_cast<char *>(kjo_malloc(n));
  memcpy(q, p, n);
  return q;
}

char *xstrndup(const void *ptr, int length)
{
  if (length < 0)
    length = 0;
  char *q = static_cast<char *>(kjo_malloc((size_t)length + 1));
  if (ptr != nullptr)
    memcpy(q, ptr, (size_t)length);
  else
    memset(q, 0, (size_t)length);
  q[length] = '\0';
  return q;
}

void *xrealloc(void *oldp, int /*oldsize*/, int newsize)
{
  return kjo_realloc(oldp, newsize > 0 ? (size_t)newsize : 0);
}
