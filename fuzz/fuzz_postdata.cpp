// Fuzz target: submission parameters as form text and as JSON, and the
// masking of secrets that the PDU log applies to the same texts.
#include "../protocols/http_pdulog.h"
#include "http.h"
#include "yrp.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool registry = (yrp_init_options(), true);
  (void)registry;
  if (size > (1 << 16))
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  postdata_free(postdata_parse(text.c_str()));
  postdata_free(postdata_parse_json(text.data(), (int)text.size()));
  vbuf_t out;
  vbuf_init0(&out);
  http_mask_body(text.data(), (int)text.size(), &out);
  http_mask_path(text.data(), (int)text.size(), &out);
  http_mask_headers(text.data(), (int)text.size(), &out);
  vbuf_freeptr(&out);
  return 0;
}
