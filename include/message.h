/*
 * message.h - records that decoders fill before a queue entry is made: the
 * address record of the mail and MMS input and the decoded message of the
 * HTTP, plugin and driver-library decoders.
 */
#ifndef QUZ_MESSAGE_H
#define QUZ_MESSAGE_H

#include "std.h"
#include "vbuftype.h"
#include "pbuf.h"
#include "yrp.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qe_t QE;

/* An address as received and as the gateway uses it. */
typedef struct address_t {
  int msgtype;             /* message type the address leads to; -1 unset */
  yrp_addrtype_t addrtype;
  int dlr;                 /* report request; -1 unset */
  vbuf_t orig;             /* as received */
  vbuf_t formatted;        /* as the gateway uses it */
} address_t;

/* msgtype -1, addrtype phone number, dlr -1, empty buffers. */
address_t *address_create(void);
void address_free(address_t *address);

/* A decoded message. Unset numbers: -1 (vp: the smallest int). */
typedef struct message_t {
  char *id;                /* owned */
  int charcode;
  int concatsmsmax;
  int concatsmsref;
  int concatsmsseq;
  int dcs;
  yrp_addrnpi_t destaddr_npi;
  yrp_addrton_t destaddr_ton;
  int destport;
  int dlr;
  int flags;
  int len;
  int messagetype;
  int msgclass;
  int protocolid;
  yrp_addrnpi_t sourceaddr_npi;
  yrp_addrton_t sourceaddr_ton;
  int sourceport;
  yrp_status_t status;
  int udhlen;
  int vp;
  time_t deltime;
  char *receipt;           /* owned */
  char *itemid;            /* owned */
  QE *qe;                  /* the entry made from it; not owned */
  yrp_oh_t oh;             /* further options; owned */
  pbuf_t *pdus;            /* owned */
  void *mmsbody;           /* MIME body part; not owned */
  vbuf_t sourceaddr;
  vbuf_t destaddr;
  vbuf_t message;
  vbuf_t udh;
  vbuf_t keyword;
  vbuf_t messageid_in;
  vbuf_t username;
} message_t;

message_t *message_create(void);
/* Releases what the record owns (not qe, not mmsbody). */
void message_destroy(message_t *message);
/* message_destroy and the record: the free function of message lists. */
void message_free(void *message);

#ifdef __cplusplus
}
#endif

#endif
