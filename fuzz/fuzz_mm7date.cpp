// Mail dates and X-MMS header fields of an MMS part: the input's first
// line is a field name, the rest its value; the value is also read as a
// mail date. A date that reads must lie in the years the reader accepts.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "mms.h"
#include "queuetype.h"
#include "rfc822.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool options = (yrp_init_options(), true);
  (void)options;
  std::string text = quzfuzz::text(data, size);
  size_t nl = text.find('\n');
  std::string key = nl == std::string::npos ? text : text.substr(0, nl);
  std::string value = nl == std::string::npos ? "" : text.substr(nl + 1);
  time_t t = mm7_parsedate(value.c_str());
  FUZZ_CHECK(t == 0 || (t > -62135596800 - 200000LL * 86400 && t < 253402300800 + 200000LL * 86400));
  QE *qe = qe_create();
  mms_t *mms = mms_create();
  mms->qe = qe;
  qe->mms = mms;
  rfc822_headerfield_t *field = rfc822_headerfield_create(key.c_str(), value.c_str());
  mms_decodeheader(field, mms);
  rfc822_headerfield_free(field);
  pbuf_t *list = nullptr;
  mms_addrfc822headers(&list, mms, value.c_str());
  for (int i = 0; i < pbuf_size(list); i++) {
    auto *f = static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i));
    FUZZ_CHECK(strchr(f->value, '\r') == nullptr && strchr(f->value, '\n') == nullptr);
  }
  pbuf_free(list);
  qe_free0(qe);
  return 0;
}
