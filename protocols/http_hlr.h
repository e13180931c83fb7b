/*
 * http_hlr.h - the reader of ParlayX SMS notifications, on its own so that
 * it can be driven without a connection.
 */
#ifndef QUZ_HTTP_HLR_H
#define QUZ_HTTP_HLR_H

#include <libxml/tree.h>

#include "http.h"
#include "message.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What one notification said. */
typedef struct parlay_data_t {
  yrp_msgtype_t msgtype; /* YRP_MSGTYPE_NORMAL a received message, YRP_MSGTYPE_DLR a receipt, 0 neither */
  yrp_status_t status;   /* of a receipt */
  char *messageid;       /* owned: the correlator of a receipt */
  char *destaddr;        /* owned: the address of a receipt */
  message_t *message;    /* owned: the received message */
} parlay_data_t;

/* Frees what the record owns and empties it. */
void parlay_data_clear(parlay_data_t *data);

/* Reads the request's body into data (which starts empty): 0, or 2 when
 * the body is no XML document or carries a document type declaration,
 * which a SOAP message never has. cc may be NULL (nothing is logged). */
int parlay_parse(connectorchild_t *cc, http_request_t *request, parlay_data_t *data);
int parlay_parse_envelope(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data);
int parlay_parse_body(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data);
int parlay_parse_notifySmsReception(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data);
int parlay_parse_notifySmsDeliveryReceipt(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data);
int parlay_parse_message(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data);
int parlay_parse_deliveryStatus(xmlDocPtr doc, xmlNodePtr node, parlay_data_t *data);
yrp_status_t parlay_message_status(const char *text);

/* The error code that answers a lookup's result (STATUS, REASON), 0 for
 * success. */
int http_hlrlookup_answer_error(const yrp_oh_t *answer);
/* Appends the XML error answer of an HLR lookup with that code. */
void http_hlrlookup_set_error(http_request_t *request, int code);

#ifdef __cplusplus
}
#endif

#endif
