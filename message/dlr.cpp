/*
 * dlr.cpp - delivery-report records: one per message whose report is
 * awaited, with the addresses (as text and typed) the report is matched
 * and sent by.
 *
 * A record owns every string, both typed addresses, its list of parts and
 * its options.
 */
#include "dlrtype.h"

typed_address_t *typed_address_create(void)
{
  auto *a = static_cast<typed_address_t *>(kjo_calloc(1, sizeof(typed_address_t)));
  a->ton = YRP_ADDRTON_NOT_SET;
  a->npi = YRP_ADDRNPI_NOT_SET;
  vbuf_init0(&a->address);
  return a;
}

void typed_address_free(typed_address_t *address)
{
  if (address == nullptr)
    return;
  vbuf_freeptr(&address->address);
  kjo_free(address);
}

dlr_t *dlr_create(void)
{
  auto *d = static_cast<dlr_t *>(kjo_calloc(1, sizeof(dlr_t)));
  d->sourceaddrin = typed_address_create();
  d->destaddrin = typed_address_create();
  yrp_oh_init(&d->options, 4);
  return d;
}

void dlr_free(dlr_t *dlr)
{
  if (dlr == nullptr)
    return;
  kjo_free(dlr->id);
  kjo_free(dlr->sourceaddr);
  typed_address_free(dlr->sourceaddrin);
  kjo_free(dlr->destaddr);
  typed_address_free(dlr->destaddrin);
  kjo_free(dlr->keyword);
  kjo_free(dlr->keywordin);
  kjo_free(dlr->connectorname);
  kjo_free(dlr->route);
  kjo_free(dlr->xusername);
  kjo_free(dlr->dlraddress);
  kjo_free(dlr->dlrpid);
  kjo_free(dlr->pluginarg);
  kjo_free(dlr->filename);
  pbuf_free(dlr->parts);
  yrp_oh_destroy(&dlr->options);
  kjo_free(dlr->remoteip);
  kjo_free(dlr);
}
