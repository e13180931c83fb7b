// MM1 PDU decoder: any bytes as a PDU into a fresh entry. A PDU that
// decodes is written again from the entry's options, and what we write
// must decode too, with the same transaction id.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "connector.h"
#include "mms.h"
#include "queuetype.h"

namespace {

QE *decode(const std::string &pdu, mms_t **mms)
{
  QE *qe = qe_create();
  int status = 0;
  quzfuzz::Buf text;
  *mms = mms_decode(qe, pdu.data(), (int)pdu.size(), &status, &text);
  qe->mms = *mms;
  FUZZ_CHECK((*mms != nullptr) == (status == 0x80));
  FUZZ_CHECK(*mms != nullptr || status == 0x81 || status == 0x83);
  return qe;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  static bool options = (yrp_init_options(), true);
  (void)options;
  // An exact heap copy, so that a read past the PDU is seen.
  std::string pdu = quzfuzz::text(data, size);
  mms_t *mms = nullptr;
  QE *qe = decode(pdu, &mms);
  if (mms != nullptr) {
    const char *to = static_cast<const char *>(pbuf_getat(&mms->to, 0));
    quzfuzz::Buf out;
    FUZZ_CHECK(mms_encode(&out, nullptr, qe, nullptr, mms->from != nullptr ? mms->from : "",
                          to != nullptr ? to : "") == 0);
    mms_t *again = nullptr;
    QE *second = decode(out.str(), &again);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->messagetype == (mms->messagetype | 0x80));
    // The transaction id read is the one written again.
    if (mms->transactionid != nullptr)
      FUZZ_CHECK(again->transactionid != nullptr && strcmp(again->transactionid, mms->transactionid) == 0);
    yrp_oh_t oh;
    yrp_oh_init(&oh, 8);
    qe_copy_to_oh(second, &oh);
    quzfuzz::Buf log;
    mms_pdudump_oh(nullptr, &oh, &log);
    yrp_oh_destroy(&oh);
    qe_free0(second);
  }
  qe_free0(qe);
  return 0;
}
