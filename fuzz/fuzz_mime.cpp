// Fuzz target: the MIME parser, and the encoder on whatever tree it built.
// The first byte chooses the parser flags (target code, header-only mode).
// The encoder must always find a boundary that the content does not hold,
// also when the input carries delimiters of the base boundary "fuzz".
#include "fuzz_support.h"
#include "mime.h"
#include "yrp.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool registry = (yrp_init_options(), true);
  (void)registry;
  if (size < 1 || size > (1 << 20))
    return 0;
  static const int targets[] = {MIME_FLAG_GSM, MIME_FLAG_LATIN1, MIME_FLAG_UCS2, MIME_FLAG_KEEP};
  int flags = targets[data[0] & 3] | ((data[0] & 4) ? MIME_FLAG_HEADERONLY : 0);
  int maxsize = (data[0] & 8) ? 64 : 0;
  mimemail_t *mail = mime_parse(data + 1, (int)size - 1, maxsize, flags, nullptr);
  if (mail == nullptr)
    return 0;
  mime_findsmil(mail->parts);
  mime_findpart(mail->parts, "<part@id>");
  mime_countnamedleafs(mail->parts);
  if (pbuf_size(mail->parts) > 0) {
    vbuf_t headers, body, base;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&base);
    vbuf_append(&base, "fuzz");
    mimeinfo_t info{0, &headers, &body, &base, nullptr};
    FUZZ_CHECK(mime_encodetree(static_cast<mimepart_t *>(pbuf_getat(mail->parts, 0)), &info) == 0);
    FUZZ_CHECK(info.level == 0 && info.boundary == &base);
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&base);
  }
  mimemail_free(mail);
  return 0;
}
