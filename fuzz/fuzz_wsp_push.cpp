// Push PDU decoder: any bytes as a WSP push; a decoded push is dumped,
// compiled into a PDU again and that PDU decoded once more.
#include <cstddef>
#include <cstdint>

#include "wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool tables = (wsp_init(), true);
  (void)tables;
  vbuf_t in;
  vbuf_init0(&in);
  vbuf_append2(&in, data, (int)size);
  wsp_t *wsp = wsp_parse(&in);
  if (wsp != nullptr) {
    vbuf_t out;
    vbuf_init0(&out);
    wsp_dump(wsp, &out);
    vbuf_init(&out);
    if (wsp_compile(wsp, &out) == 0)
      wsp_free(wsp_parse(&out));
    vbuf_freeptr(&out);
    wsp_free(wsp);
  }
  vbuf_freeptr(&in);
  return 0;
}
