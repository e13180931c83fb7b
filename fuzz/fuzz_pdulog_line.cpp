// The PDU log line reader of quzpdu and quzlfa: any bytes as one line, then
// the field walk over whatever the line pattern took as fields.
// fuzz-links: tools
#include "pdulog.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const char *text = reinterpret_cast<const char *>(data);
  pdu_line_t line;
  if (pdu_line_match(text, size, &line) != 1)
    return 0;
  const char *fields = nullptr;
  size_t len = 0;
  for (int g = 0; g < PDU_G_COUNT; g++)
    if (pdu_line_group(&line, g, &fields, &len) && (fields < text || fields + len > text + size))
      __builtin_trap();
  if (pdu_line_group(&line, PDU_G_FIELDS, &fields, &len))
    pdu_fields_foreach(fields, len, [](const char *, size_t, const char *, size_t, void *) { return 0; },
                       nullptr);
  return 0;
}
