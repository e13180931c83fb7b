/*
 * connector_notify.h - the notifier records and what their tests reach:
 * the parser of one NOTIFY value, the record's life, the text builders,
 * and a clock and a sender that a test can put in place.
 */
#ifndef QUZ_CONNECTOR_NOTIFY_H
#define QUZ_CONNECTOR_NOTIFY_H

#include <sys/time.h>

#include "connector_services.h"
#include "connector_admin.h"
#include "mutex.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  NOTIFIER_STATE_CHANGE = 0,
  NOTIFIER_QUEUE_SIZE_OVER = 1,
  NOTIFIER_FLOOD = 2
} notifier_type_t;

typedef struct notifier_t {
  int interval;              /* seconds between two notifications */
  int value;                 /* QUEUESIZE: the size that must be exceeded */
  struct timeval not_before; /* fires only once this lies in the past; starts at zero */
  mutex_t *lock;             /* guards not_before and the sending */
  vbuf_t connector;          /* name of the connector that carries the notification */
  vbuf_t destaddr;           /* where the notification goes */
  yrp_oh_t oh;               /* options copied into every notification */
} notifier_t;

notifier_t *notifier_create(void);
void notifier_free(void *notifier);
/* One NOTIFY value: a new notifier and its type, or NULL (logged). */
notifier_t *notifier_create_from_str(const char *text, notifier_type_t *type);

/* The texts of the three notifications; each is sent with
 * notifier_notify. Called with the notifier's lock held. */
void notifier_state_change(notifier_t *notifier, connectorchild_t *cc, int state);
void notifier_queue_size(notifier_t *notifier, connectorchild_t *cc, int queuesize);
void notifier_flood(notifier_t *notifier, connectorchild_t *cc, const char *username, const char *destination);
/* Sends message to the notifier's destination through its connector, as
 * if received on cc. Called with the notifier's lock held; the lock is
 * released while the message is routed. */
void notifier_notify(notifier_t *notifier, connectorchild_t *cc, const char *message);

/* What the notifiers take from outside: the clock and the sender. NULL
 * members restore the defaults (the gateway's clock, notifier_notify). */
typedef struct notifier_hooks_t {
  void (*now)(struct timeval *tv);
  void (*send)(notifier_t *notifier, connectorchild_t *cc, const char *message);
} notifier_hooks_t;
void notifier_set_hooks(const notifier_hooks_t *hooks);

#ifdef __cplusplus
}
#endif

#endif
