/*
 * backend.h - the kinds of store back end a store front can be given.
 *
 * The start-up sequence reads each store's "BACKEND_" key (falling back to
 * BACKEND) and hands the resulting value to that store's set-backend
 * operation before the store is opened.
 */
#ifndef QUZ_BACKEND_H
#define QUZ_BACKEND_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  BACKEND_NONE = 0,
  BACKEND_MYSQL = 1,
  BACKEND_FILE = 2, /* selects the Tokyo Cabinet back end */
  BACKEND_TC = 3,
  BACKEND_LEVELDB = 4,
  BACKEND_SERVICE = 5
} backend_t;

#ifdef __cplusplus
}
#endif

#endif
