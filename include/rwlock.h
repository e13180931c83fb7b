/*
 * rwlock.h - a lock with reader and writer entry points.
 *
 * Readers and writers take the same mutex, so readers exclude each other
 * too; the entry points only say which side a caller means.
 */
#ifndef QUZ_RWLOCK_H
#define QUZ_RWLOCK_H

#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rwlock_data_t {
  mutex_t *mutex;
} rwlock_data_t;

typedef struct rwlock_t {
  rwlock_data_t *data;
} rwlock_t;

rwlock_t *rwlock_create(void);
void rwlock_free(rwlock_t *lock);
void rwlock_readlock(rwlock_t *lock);
void rwlock_writelock(rwlock_t *lock);
void rwlock_unlock_reader(rwlock_t *lock);
void rwlock_unlock_writer(rwlock_t *lock);

#ifdef __cplusplus
}
#endif

#endif
