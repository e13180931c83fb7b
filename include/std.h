/*
 * std.h - what every module of QUZ includes first.
 *
 * The memory family (`kjo_malloc` and friends) is the only way the system
 * takes heap memory: every block it hands out is released with `kjo_free`.
 * Allocation failure is not something a caller can recover from in a
 * gateway that must not run on with a half-built record, so the wrappers
 * log one line to standard error and abort instead of returning NULL.
 */
#ifndef QUZ_STD_H
#define QUZ_STD_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/time.h>
#include <sys/types.h>

/* A setting that a refresh replaces while other threads read it, or a flag
 * set at start-up and read by every thread, is atomic: in C++ it reads and
 * assigns like a plain number, a C compiler sees an _Atomic one. */
#ifdef __cplusplus
#include <atomic>
#define QUZ_ATOMIC(type) std::atomic<type>
#else
#define QUZ_ATOMIC(type) _Atomic type
#endif

#ifdef __cplusplus
extern "C" {
#endif

void *kjo_malloc(size_t size);
void *kjo_calloc(size_t n, size_t size);
void *kjo_realloc(void *ptr, size_t size);
void kjo_free(void *ptr);
char *xstrdup(const char *p);
char *xstrndup(const void *ptr, int length);
void *xrealloc(void *oldp, int oldsize, int newsize);

/* Underlying type of enums whose values come from peers or stored
 * records: with it C++ holds any int in them (a value outside the named
 * ones is kept, not undefined). A C compiler sees a plain enum, whose
 * values C already lets range over the whole int. */
#ifdef __cplusplus
#define QUZ_ENUM_INT : int
#else
#define QUZ_ENUM_INT
#endif

/* Protocol numbers of connectors. */
typedef enum {
  PROTOCOL_NONE = 0,
  PROTOCOL_YRP = 1,
  PROTOCOL_HTTP = 2,
  PROTOCOL_SMTP = 3,
  PROTOCOL_UCP = 4,
  PROTOCOL_CIMD = 5,
  PROTOCOL_CIMD2 = 6,
  PROTOCOL_TAP = 7,
  PROTOCOL_SMPP = 8,
  PROTOCOL_OIS = 9,
  PROTOCOL_GSM = 10,
  PROTOCOL_ZUO = 11,
  PROTOCOL_FAX = 13,
  PROTOCOL_MM1 = 14,
  PROTOCOL_EAIF = 15,
  PROTOCOL_MM7 = 16,
  PROTOCOL_PAP = 17,
  PROTOCOL_CMGPAP = 18,
  PROTOCOL_DLL = 19,
  PROTOCOL_ROUTE = 20
} protocol_t;

#ifdef __cplusplus
}
#endif

#endif
