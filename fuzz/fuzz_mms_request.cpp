// MM7 and PAP requests as an incoming MMS connector decodes them, up to
// the point where the entry would be submitted: the first byte picks the
// protocol, the text up to the first line feed is the Content-Type value,
// the rest is the body. Whatever a request holds, a record comes back
// tied to the entry or none does, and an MMS body the decoder wrote for
// the entry is complete: its part count is the number of parts it holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "mime.h"
#include "mms.h"
#include "queuetype.h"
#include "wsp.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  wsp_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1)
    return 0;
  const bool pap = (data[0] & 1) != 0;
  std::string rest = quzfuzz::text(data + 1, size - 1);
  size_t nl = rest.find('\n');
  std::string ctype = nl == std::string::npos ? rest : rest.substr(0, nl);
  std::string body = nl == std::string::npos ? std::string() : rest.substr(nl + 1);

  QE *qe = qe_create();
  // An id of its own: no id sequence is running here.
  qe_setid(qe, 7, "7");
  mms_t *mms = nullptr;
  if (pap) {
    int papstatus = 0;
    mms = mms_decodepap(nullptr, qe, ctype.c_str(), body.data(), (int)body.size(), &papstatus);
    FUZZ_CHECK(mms != nullptr || papstatus >= 2000);
  } else {
    std::string text = "Content-Type: " + ctype + "\r\n\r\n" + body + "\r\n";
    mimemail_t *mail = mime_parse2(text.data(), (int)text.size(), 0, YRP_MSGTYPE_MMS, 0, 0, nullptr, 0);
    if (mail != nullptr) {
      int mm7status = 0;
      char *version = nullptr;
      mms = mms_decodesoap(nullptr, qe, mail, &mm7status, &version);
      FUZZ_CHECK(mms != nullptr || mm7status != 1000);
      kjo_free(version);
      mimemail_free(mail);
    }
  }
  if (mms != nullptr) {
    FUZZ_CHECK(mms->qe == qe);
    if (qe_option_getint(qe, YRP_KEY_MSGTYPE, 0) == YRP_MSGTYPE_MMS && qe_option_get(qe, YRP_KEY_MESSAGE) != nullptr &&
        qe_option_get(qe, YRP_KEY_HEADER) != nullptr) {
      int len = 0;
      const char *message = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
      const auto *p = reinterpret_cast<const unsigned char *>(message);
      int64_t count = wap_decode_varint(&p, p + len);
      qe->mms = mms;
      mms_t *view = mms_createfromqe(qe);
      if (count >= 0 && mms->transporttype == 0)
        FUZZ_CHECK(pbuf_size(view->body->parts) == count || mms->messagetype != MMS_TYPE_SEND_REQ);
      mms = nullptr; // the entry owns it now
    }
  }
  mms_destroy(mms);
  qe_free0(qe);
  return 0;
}
