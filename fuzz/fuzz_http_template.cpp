// Fuzz target: the URL-template scanner of outgoing HTTP connectors. The
// first byte picks the message's character code; the rest is split at the
// first NUL into template and message text. A template without '{' and
// '\' is copied unchanged; every inserted value is encoded, so the
// expansion never holds a blank or a control byte the template lacked.
#include "../protocols/http_build.h"
#include "fuzz_support.h"
#include "xstring.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 1 || size > (1 << 14))
    return 0;
  static const int codes[] = {CHARCODE_UNKNOWN, CHARCODE_GSM7, CHARCODE_8BIT, CHARCODE_LATIN1, CHARCODE_UCS2,
                              CHARCODE_UTF8};
  std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t nul = rest.find('\0');
  std::string tmpl = rest.substr(0, nul);
  std::string text = nul == std::string::npos ? std::string() : rest.substr(nul + 1);

  message_t *m = message_create();
  m->charcode = codes[data[0] % (sizeof codes / sizeof codes[0])];
  m->id = xstrdup("4 2&");
  vbuf_append2(&m->message, text.data(), (int)text.size());
  vbuf_append(&m->sourceaddr, "a b");
  vbuf_append(&m->destaddr, "\r\n");
  vbuf_t out;
  vbuf_init0(&out);
  http_dynamic_expand(tmpl.data(), (int)tmpl.size(), m, nullptr, &out);
  std::string expanded(vbuf_notnull(&out), (size_t)vbuf_length(&out));
  if (tmpl.find_first_of("{\\") == std::string::npos)
    FUZZ_CHECK(expanded == tmpl);
  bool template_has_low = false;
  for (unsigned char c : tmpl)
    template_has_low = template_has_low || c <= ' ';
  if (!template_has_low)
    for (unsigned char c : expanded)
      FUZZ_CHECK(c > ' ');
  vbuf_freeptr(&out);
  message_free(m);
  return 0;
}
