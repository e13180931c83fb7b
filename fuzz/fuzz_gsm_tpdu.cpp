/*
 * fuzz_gsm_tpdu.cpp - received SMS TPDUs in hex form, as a modem hands
 * them over, from arbitrary bytes; the first byte chooses whether the
 * service-centre address comes first. The input is copied into a buffer
 * of exactly its size, so any read beyond it is seen. A PDU that decodes
 * carries no more text than one TPDU can, and an SMS-SUBMIT made from what
 * was decoded decodes again to the same text. The septet unpacker gets
 * the same bytes with a count and an output size of the input's choosing.
 */
#include "fuzz_support.h"

#include <cstring>
#include <vector>

#include "connector.h"
#include "gsm.h"
#include "listtype.h"
#include "queuetype.h"
#include "xlog.h"
#include "xstring.h"
#include "yrp.h"

namespace {

connectorchild_t *instance()
{
  static connectorchild_t *cc = [] {
    xloglevel = -1;
    yrp_init_options();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    connector_init();
    return connectorchild_create(connector_create("fuzz"), 0);
  }();
  return cc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  connectorchild_t *cc = instance();
  if (size < 3)
    return 0;
  if (data[0] & 1)
    connector_setflags(cc->connector, 2, CONNF3_GSMNOSCA_IN);
  else
    connector_clearflags(cc->connector, 2, CONNF3_GSMNOSCA_IN);
  int fill = (data[0] >> 1) % 7;
  int count = data[1];
  int outsize = data[2];
  data += 3;
  size -= 3;

  std::vector<char> hex(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
  std::vector<char> out((size_t)outsize + 1);
  int n = gsm_decode(hex.data(), (int)hex.size(), out.data(), (int)out.size(), count, fill);
  FUZZ_CHECK(n == -1 || n == count || (count <= 0 && n == 0));

  QE *qe = qe_create();
  if (gsm_unpack_tpdu_into(cc, qe, hex.data(), (int)hex.size()) == 0) {
    int len = 0;
    const char *msg = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
    FUZZ_CHECK(len <= GSM_MAX_UD_SEPTETS);
    int charcode = qe_option_getint(qe, YRP_KEY_CHARCODE, 0);
    if (msg != nullptr && qe->udh == nullptr) {
      std::string text(msg, (size_t)len);
      quzfuzz::Buf pdu;
      connectorthread_t *ct = connectorthread_create(cc, CT_ROLE_SENDER);
      connector_setflags(cc->connector, 2, CONNF3_GSMNOSCA_IN);
      int rc = gsm_encodepdu(&pdu, ct, qe, charcode, nullptr, "12345", text.data(), len);
      if (rc > 0) {
        QE *back = qe_create();
        std::string again = pdu.str();
        FUZZ_CHECK(gsm_unpack_tpdu_into(cc, back, again.data(), (int)again.size()) == 0);
        int backlen = 0;
        const char *backmsg = qe_option_get2(back, YRP_KEY_MESSAGE, &backlen);
        FUZZ_CHECK(backlen == len);
        FUZZ_CHECK(len == 0 || memcmp(backmsg, msg, (size_t)len) == 0);
        qe_free2(back, 0);
      }
      connectorthread_free(ct);
    }
  }
  qe_free2(qe, 0);
  return 0;
}
