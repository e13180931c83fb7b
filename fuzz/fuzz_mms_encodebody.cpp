// MMS bodies written from parsed MIME: any bytes parsed as a mail, its
// parts written as the binary body of an entry. The count in front is the
// number of parts written, and the body reader finds exactly those parts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "connector.h"
#include "mime.h"
#include "mms.h"
#include "queuetype.h"
#include "wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  static bool options = (yrp_init_options(), true);
  (void)options;
  mimemail_t *mail = mime_parse(data, (int)size, 0, MIME_FLAG_KEEP, nullptr);
  if (mail == nullptr)
    return 0;
  QE *qe = qe_create();
  int written = mms_encodebody(mail->parts, qe);
  mimemail_free(mail);
  int len = 0;
  const char *message = qe_option_get2(qe, YRP_KEY_MESSAGE, &len);
  FUZZ_CHECK(message != nullptr);
  const auto *p = reinterpret_cast<const unsigned char *>(message);
  FUZZ_CHECK(wap_decode_varint(&p, p + len) == written);
  mms_t *mms = mms_createfromqe(qe);
  FUZZ_CHECK(pbuf_size(mms->body->parts) == written);
  qe_free0(qe);
  return 0;
}
