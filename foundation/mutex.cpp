/*
 * mutex.cpp - the heap mutex and the reader/writer lock built on it.
 *
 * A lock that fails is fatal: the caller has no way to do its work without
 * the lock, and going on would let it change shared data unprotected. The
 * failure is written to standard output (the log may itself need a lock)
 * and the process aborts.
 */
#include "mutex.h"
#include "rwlock.h"

namespace {

[[noreturn]] void lock_failed(int rc)
{
  printf("mutex_lock: failed, rc = %d\n", rc);
  fflush(stdout);
  abort();
}

mutex_t *create()
{
  mutex_t *mutex = static_cast<mutex_t *>(kjo_calloc(1, sizeof(mutex_t)));
  mutex_init_adaptive(&mutex->mutex);
  return mutex;
}

} // namespace

void mutex_init_adaptive(pthread_mutex_t *mutex)
{
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

mutex_t *mutex_create2(const char *funcname)
{
  (void)funcname;
  return create();
}

mutex_t *mutex_create_spinlock2(const char *funcname)
{
  (void)funcname;
  return create();
}

void mutex_destroy(mutex_t *mutex)
{
  if (mutex == nullptr)
    return;
  pthread_mutex_destroy(&mutex->mutex);
  kjo_free(mutex);
}

int mutex_lock_long(mutex_t *mutex)
{
  if (mutex == nullptr)
    return 0;
  return pthread_mutex_lock(&mutex->mutex);
}

int mutex_lock(mutex_t *mutex)
{
  if (mutex == nullptr)
    return 0;
  int rc = pthread_mutex_lock(&mutex->mutex);
  if (rc != 0)
    lock_failed(rc);
  return 1;
}

int mutex_unlock(mutex_t *mutex)
{
  if (mutex == nullptr)
    return 0;
  return pthread_mutex_unlock(&mutex->mutex);
}

void mutex_locked(mutex_t *mutex, mutex_func_t func, void *arg)
{
  if (mutex == nullptr)
    return;
  mutex_lock(mutex);
  if (func != nullptr)
    func(arg);
  mutex_unlock(mutex);
}

rwlock_t *rwlock_create(void)
{
  rwlock_t *lock = static_cast<rwlock_t *>(kjo_calloc(1, sizeof(rwlock_t)));
  lock->data = static_cast<rwlock_data_t *>(kjo_calloc(1, sizeof(rwlock_data_t)));
  lock->data->mutex = mutex_create2(__func__);
  return lock;
}

void rwlock_free(rwlock_t *lock)
{
  if (lock == nullptr)
    return;
  if (lock->data != nullptr) {
    mutex_destroy(lock->data->mutex);
    kjo_free(lock->data);
  }
  kjo_free(lock);
}

void rwlock_readlock(rwlock_t *lock)
{
  if (lock != nullptr && lock->data != nullptr)
    mutex_lock(lock->data->mutex);
}

void rwlock_writelock(rwlock_t *lock)
{
  if (lock != nullptr && lock->data != nullptr)
    mutex_lock(lock->data->mutex);
}

void rwlock_unlock_reader(rwlock_t *lock)
{
  if (lock != nullptr && lock->data != nullptr)
    mutex_unlock(lock->data->mutex);
}

void rwlock_unlock_writer(rwlock_t *lock)
{
  if (lock != nullptr && lock->data != nullptr)
    mutex_unlock(lock->data->mutex);
}
