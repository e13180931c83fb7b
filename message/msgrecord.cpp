/*
 * msgrecord.cpp - the address record of the mail and MMS input and the
 * decoded-message record that decoders fill before a queue entry is made.
 *
 * Unset numbers are -1 (the validity period the smallest int), so that a
 * decoder's 0 is always a value it read.
 */
#include "message.h"

#include <climits>
#include <initializer_list>

extern "C" {

address_t *address_create(void)
{
  auto *a = static_cast<address_t *>(kjo_calloc(1, sizeof(address_t)));
  a->msgtype = -1;
  a->addrtype = YRP_ADDRTYPE_PN;
  a->dlr = -1;
  vbuf_init0(&a->orig);
  vbuf_init0(&a->formatted);
  return a;
}

void address_free(address_t *address)
{
  if (address == nullptr)
    return;
  vbuf_freeptr(&address->orig);
  vbuf_freeptr(&address->formatted);
  kjo_free(address);
}

message_t *message_create(void)
{
  auto *m = static_cast<message_t *>(kjo_calloc(1, sizeof(message_t)));
  m->concatsmsmax = -1;
  m->concatsmsref = -1;
  m->concatsmsseq = -1;
  m->destaddr_npi = YRP_ADDRNPI_NOT_SET;
  m->destaddr_ton = YRP_ADDRTON_NOT_SET;
  m->sourceaddr_npi = YRP_ADDRNPI_NOT_SET;
  m->sourceaddr_ton = YRP_ADDRTON_NOT_SET;
  m->destport = -1;
  m->sourceport = -1;
  m->vp = INT_MIN;
  yrp_oh_init(&m->oh, 8);
  for (vbuf_t *b : {&m->sourceaddr, &m->destaddr, &m->message, &m->udh, &m->keyword,
                    &m->messageid_in, &m->username})
    vbuf_init0(b);
  return m;
}

void message_destroy(message_t *m)
{
  if (m == nullptr)
    return;
  kjo_free(m->id);
  kjo_free(m->receipt);
  kjo_free(m->itemid);
  m->id = m->receipt = m->itemid = nullptr;
  for (vbuf_t *b : {&m->sourceaddr, &m->destaddr, &m->message, &m->udh, &m->keyword,
                    &m->messageid_in, &m->username}) {
    vbuf_freeptr(b);
    vbuf_init0(b);
  }
  yrp_oh_destroy(&m->oh);
  pbuf_free(m->pdus);
  m->pdus = nullptr;
}

void message_free(void *message)
{
  auto *m = static_cast<message_t *>(message);
  if (m == nullptr)
    return;
  message_destroy(m);
  kjo_free(m);
}

} // extern "C"
