// WSP value readers: uintvars and content-type fields read at every
// offset of the input, each bounded by the input's end.
#include <cstddef>
#include <cstdint>

#include "wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const unsigned char *end = data + size;
  for (const unsigned char *p = data; p < end; p++) {
    const unsigned char *q = p;
    wap_decode_varint(&q, end);
    int number = 0;
    vbuf_t text, params;
    vbuf_init0(&text);
    vbuf_init0(&params);
    wsp_read_contenttype(p, end, &number, &text, &params);
    vbuf_freeptr(&text);
    vbuf_freeptr(&params);
  }
  return 0;
}
