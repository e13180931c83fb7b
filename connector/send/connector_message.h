/*
 * connector_message.h - the part of the generic-record conversion that
 * works on an entry the caller already holds, so that the conversion can
 * be checked apart from the creation of entries.
 */
#ifndef QUZ_CONNECTOR_MESSAGE_H
#define QUZ_CONNECTOR_MESSAGE_H

#include "connector_services.h"
#include "connector_admin.h"
#include "message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Addresses, header, character code, text, validity, report request and
 * options of a received record into qe (the caller's): 0, or the refusal
 * code (8, 9 or an address code, 15 a header that does not parse, 11 an
 * empty text on a REJECT_EMPTY connector). */
int connector_message_fill_qe(connectorchild_t *cc, message_t *message, QE *qe);

#ifdef __cplusplus
}
#endif

#endif
