/*
 * connector_driver.h - the table through which the connector engine
 * reaches a protocol driver, and the entries of a driver library.
 *
 * Every protocol has one constant `connector_driver_t`, defined beside its
 * driver and named by its row in the protocol table of the engine
 * (connector/config/connector_protocols.cpp). When a connector is created with
 * that protocol the engine points `connector->driver` at the table and
 * calls its `setup` slot, the protocol's `*_func_setup`, which installs the
 * same table (tests call it directly) and does the protocol's one-time
 * work. The engine calls a driver only through this table; a slot left
 * NULL means the protocol has no such operation, a connector without a
 * table (`driver` NULL) has none at all.
 *
 * Adding a driver: define `const connector_driver_t <name>_driver` with
 * the slots it has, declare it `extern` in the driver's header under
 * include/, let `<name>_func_setup` assign `connector->driver =
 * &<name>_driver`, and name `&<name>_driver` in the protocol's rows.
 */
#ifndef QUZ_CONNECTOR_DRIVER_H
#define QUZ_CONNECTOR_DRIVER_H

#include <stddef.h>

#include "vbuftype.h"
#include "dllout.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _connector connector_t;
typedef struct _connectorchild connectorchild_t;
typedef struct oppending_t oppending_t;
typedef struct _connectorthread connectorthread_t;
typedef struct qe_t QE;
typedef struct qepdu_t qepdu_t;
typedef struct dynconf3_t dynconf3_t;

/* ---- the slots of a protocol driver ---- */
typedef int (*connector_func_keepalive_t)(connectorthread_t *ct);
typedef int (*connector_func_login_t)(connectorthread_t *ct, QE *qe);
typedef int (*connector_func_logout_t)(connectorthread_t *ct);
typedef void (*connector_func_pollreceive_t)(connectorthread_t *ct, void *arg);
typedef int (*connector_func_readoperation_t)(connectorthread_t *ct, void *deadline);
typedef int (*connector_func_send_t)(connectorthread_t *ct, qepdu_t *pdu);
typedef void (*connector_func_clear_trn_t)(connectorchild_t *cc, int trn);
typedef void (*connector_func_trninfo_free_t)(connectorchild_t *cc);
typedef void (*connector_func_trninfo_init_t)(connectorchild_t *cc);
typedef void (*connector_func_update_id_t)(connectorchild_t *cc, connector_t *target, QE *qe);
typedef void (*connector_func_update_retries_t)(connectorchild_t *cc, int level, int command, int status);
/* A connection refused before any instance took it (every instance was
 * busy): answers what the client has sent so far (bytes, len of them; len
 * 0 before it has sent anything) with the protocol's refusal on fd. 1 when
 * the answer was written, 0 when it needs (more of) the client's first
 * request; it is called again as more arrives. The caller closes fd. */
typedef int (*connector_func_refuse_t)(int fd, const unsigned char *bytes, size_t len);

/* A transport of the driver's own, for protocols that do not speak over
 * the engine's socket or modem line (HTTP's requests); driver libraries
 * without a transport of their own borrow the HTTP driver's. */
typedef struct connector_transport_t {
  void (*init)(connectorchild_t *cc);
  void (*free)(connectorchild_t *cc);
  dll_encoder_t read;
  dll_encoder_t write;
} connector_transport_t;

/* A map file the driver reads for a CONNECTOR key (a dynconf3 CONF_
 * number); the list ends with a zero key. */
typedef struct connector_map_reader_t {
  int key;
  int (*read)(connector_t *connector, const char *filename);
} connector_map_reader_t;

typedef struct connector_driver_t {
  const char *name;
  /* The protocol's *_func_setup: installs this table, once per connector. */
  void (*setup)(connector_t *connector);
  /* session */
  connector_func_login_t login;
  connector_func_send_t send;
  connector_func_keepalive_t keepalive;       /* one keep-alive operation */
  connector_func_pollreceive_t pollreceive;   /* the pass's keep-alive check */
  connector_func_readoperation_t readoperation;
  connector_func_logout_t logout;
  /* An incoming session served by the protocol's own server (yrp). */
  void (*serve)(connectorthread_t *ct);
  /* A connection no instance could take (every one busy). */
  connector_func_refuse_t refuse;
  /* The instance body of a protocol that runs its own loop instead of the
   * engine's windowed pass (modems, HTTP, MMS, driver libraries, programs);
   * returns when the instance must stop or reconnect. */
  void (*run)(connectorthread_t *ct);
  /* responses and transactions */
  connector_func_update_id_t update_id;
  connector_func_update_retries_t update_retries;
  /* A transaction number leaves the instance (answered, expired, taken
   * back with its entry, flushed). Called without the instance's
   * operations lock, so it may end the entry that waited for it. */
  connector_func_clear_trn_t clear_trn;
  connector_func_trninfo_init_t trninfo_init;
  connector_func_trninfo_free_t trninfo_free;
  /* map readers: the protocol defaults' maps (`merr_file` may be NULL), and
   * the map files of the section's keys */
  void (*load_maps)(connector_t *connector, const char *merr_file);
  const connector_map_reader_t *map_readers;
  /* clean-up of what the driver hung on the connector */
  void (*cleanup)(connector_t *connector);
  /* Once per driver before a configuration pass creates the connectors:
   * the driver's global settings of that configuration. */
  void (*configure)(dynconf3_t *dc3);
  /* Once per driver after a configuration pass created every connector
   * (tables the driver builds over all its connectors). */
  void (*configured)(void);
  const connector_transport_t *transport;
  /* Turns an encoded answer that accepted a request into the protocol's
   * refusal of it (the entry it accepted could not be stored). A reader
   * of a driver that has it stores the new entries of a burst together,
   * before the burst's answers leave; NULL: each is stored at once. */
  void (*refuse_answer)(connectorchild_t *cc, oppending_t *answer);
} connector_driver_t;

/* The retry decision an update_retries slot may change: bits of the
 * instance's `retryflags` (also those of RETRYSCHEME rows), and the levels
 * of a failure. */
#define RETRYFLAG_RETRY 0x1        /* requeue the entry for another try */
#define RETRYFLAG_PAUSE_DOMAIN 0x2 /* pause the instance's mail domain */
#define RETRYFLAG_CONNFAIL 0x4     /* treat the session as failed */
enum { RETRY_LEVEL_CONNECTION = 0, RETRY_LEVEL_MESSAGE = 1 };

/* The driver operations of a driver-library connector (PROTOCOL "DLL"),
 * filled by the library loader: dllout.h. */
#define PROTODRIVER_FLAG_OWN_TRANSPORT DLL_DRIVER_OWN_TRANSPORT
#define PROTODRIVER_FLAG_NOLOG DLL_DRIVER_NOLOG

#ifdef __cplusplus
}
#endif

#endif
