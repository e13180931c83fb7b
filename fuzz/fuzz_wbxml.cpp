// WBXML decoder: a document of any bytes, read with the table that its
// public identifier names (or, failing that, the content type chosen by
// the first byte). A decoded tree is dumped and compiled again.
#include <cstddef>
#include <cstdint>

#include "wsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool tables = (wsp_init(), true);
  (void)tables;
  if (size < 1)
    return 0;
  static const int types[] = {0, WSP_CT_APPL_SIC, WSP_CT_APPL_SLC, WSP_CT_APPL_WAP_WBXML};
  wsp_t *wsp = wsp_create();
  wsp->wellknown_contenttype = types[data[0] % 4];
  if (data[0] & 0x80)
    vbuf_append(&wsp->contenttype, "application/x-wap-prov.browser-settings");
  wsp_parseinfo_t info = {};
  info.wsp = wsp;
  vbuf_init0(&info.stringtable);
  int result = 0;
  if (wbxml_parse(&info, data + 1, (int)(size - 1), &result) == 0) {
    vbuf_t out;
    vbuf_init0(&out);
    wsp_dump(wsp, &out);
    vbuf_init(&out);
    wbxml_compile(wsp, &out);
    vbuf_freeptr(&out);
  }
  vbuf_freeptr(&info.stringtable);
  wsp_free(wsp);
  return 0;
}
