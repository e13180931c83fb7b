// WAP push XML from applications: any text read into a tree and compiled
// into WBXML and a push PDU.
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
  wsp_t *wsp = wsp_parsexml(&in);
  if (wsp != nullptr) {
    vbuf_t out;
    vbuf_init0(&out);
    wsp_compile(wsp, &out);
    vbuf_freeptr(&out);
    wsp_free(wsp);
  }
  vbuf_freeptr(&in);
  return 0;
}
