/*
 * csm.h - the session state machine: an optional, event-driven way to run
 * a connector instance. Other threads feed events to an instance's machine
 * with csm_handle_event; without a machine the instance's condition is
 * signalled instead.
 */
#ifndef QUZ_CSM_H
#define QUZ_CSM_H

#include "std.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct csm_t csm_t;

typedef enum {
  CSM_EVENT_NONE = 0,
  CSM_EVENT_ENTRY_IN_QUEUE = 1,
  CSM_EVENT_CONNECTED = 2,
  CSM_EVENT_GOT_BIND_REQUEST = 3,
  CSM_EVENT_GOT_BIND_RESPONSE = 4,
  CSM_EVENT_BIND_RESPONSE_SENT = 5,
  CSM_EVENT_GOT_MSG_RESPONSE = 6,
  CSM_EVENT_TIMEOUT_ETC = 7,
  CSM_EVENT_GOT_UNBIND_REQUEST = 8,
  CSM_EVENT_GOT_UNBIND_RESPONSE = 9,
  CSM_EVENT_READ_FATAL = 10,
  CSM_EVENT_GOT_FAILED_RESPONSE = 11,
  CSM_EVENT_BIND = 12,
  CSM_EVENT_UNBIND = 13,
  CSM_EVENT_UNBIND_SENT = 14,
  CSM_EVENT_OK_TO_CONNECT = 15,
  CSM_EVENT_SLAVE_IS_BOUND = 16,
  CSM_EVENT_ALL_PROXIES_GONE = 17,
  CSM_EVENT_DATA_TO_SEND = 18,
  CSM_EVENT_WINDOW_IS_FULL = 19,
  CSM_EVENT_TERMINATE = 20,
  CSM_EVENT_CAN_RECEIVE = 21
} csm_event_t;

/* Feeds one event: 1, or 0 and nothing for a NULL machine. */
int csm_handle_event(csm_t *csm, int event, void *arg);
/* Frees a machine; NULL: nothing. */
void csm_free(csm_t *csm);

#ifdef __cplusplus
}
#endif

#endif
