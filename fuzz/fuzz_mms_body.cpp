// Binary MMS body reader: any bytes as the multipart body of a record. The
// parts read are written again part by part, and reading that gives the
// same number of parts with the same data.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "mms.h"
#include "wsp.h"

namespace {

mms_t *parse(const std::string &bytes)
{
  mms_t *mms = mms_create();
  vbuf_destroy(mms->body->body);
  mms->body->body = vbuf_createbuf2(bytes.data(), (int)bytes.size());
  mms_parse_binarybody(mms);
  return mms;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  mms_t *mms = parse(quzfuzz::text(data, size));
  int n = pbuf_size(mms->body->parts);
  quzfuzz::Buf out;
  wap_encode_uintvar_integer(&out, (unsigned long)n);
  for (int i = 0; i < n; i++) {
    auto *part = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, i));
    mms_append_part(&out, vbuf_tostring(part->body), vbuf_length(part->body), part->name, part->content_type);
  }
  mms_t *again = parse(out.str());
  FUZZ_CHECK(pbuf_size(again->body->parts) == n);
  for (int i = 0; i < n; i++) {
    auto *a = static_cast<mimepart_t *>(pbuf_getat(mms->body->parts, i));
    auto *b = static_cast<mimepart_t *>(pbuf_getat(again->body->parts, i));
    FUZZ_CHECK(quzfuzz::bytes(a->body) == quzfuzz::bytes(b->body));
  }
  mms_destroy(again);
  mms_destroy(mms);
  return 0;
}
