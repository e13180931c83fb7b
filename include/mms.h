/*
 * mms.h - multimedia messages.
 *
 * An MMS lives as a queue entry of MSGTYPE 7; while it is decoded or sent,
 * an mms_t hangs on the entry: a decoded view of its header fields, its
 * addresses and its body. Only the record and what the queue entry and the
 * job intake call are declared here so far; the codecs are still to come.
 */
#ifndef QUZ_MMS_H
#define QUZ_MMS_H

#include "std.h"
#include "pbuf.h"
#include "vbuftype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;
typedef struct _connectorchild connectorchild_t;
typedef struct mimepart_t mimepart_t;

/* The decoded view of one MMS. */
typedef struct mms_t {
  int dlr;              /* delivery report requested: 1, 0, -1 unset */
  int messageclass;
  int messagetype;      /* message type code; -1 unknown */
  int transporttype;
  int mmsversion;
  int priority;
  int readreply;
  int reportallowed;
  int respstatus;
  int sendervisibility;
  int status;
  int64_t date;
  int64_t messagesize;
  char *contentlocation;
  char *from;           /* sender address */
  char *messageid;
  char *resptext;
  char *transactionid;
  char *expirydate;
  pbuf_t *to;           /* recipient address texts, in arrival order */
  pbuf_t *cc;
  pbuf_t *bcc;
  mimepart_t *body;
  QE *qe;               /* the entry it belongs to, not owned; NULL alone */
  int papmajor;
  int papminor;
  char *pushid;
  char *replacepushid;
} mms_t;

/* Releases an mms_t with everything it holds; NULL allowed. */
void mms_destroy(void *mms);
/* Decodes an MM1 PDU into a new record tied to the entry (may be NULL);
 * NULL on failure, with a response status in *status and, for most
 * errors, a text in statustext. */
mms_t *mms_decode(QE *qe, const void *data, int len, int *status, vbuf_t *statustext);
/* Submits the entry tied to the record to each of its recipients; takes
 * the entry over. 0 when every recipient was submitted, else -1. */
int mms_submit(connectorchild_t *cc, QE *qe, mms_t *mms, vbuf_t *sender);
/* Appends an owned copy of len bytes of text to a recipient list. */
void mms_add_name(pbuf_t *list, const char *text, int len);
/* The kind of an address (YRP_ADDRTYPE_, -1 when none) and the length of
 * its address part (without a "/TYPE=" suffix). */
void mms_getaddrtype(const char *address, int *type, int *len);

#ifdef __cplusplus
}
#endif

#endif
