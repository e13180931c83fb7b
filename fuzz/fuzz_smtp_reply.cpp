// Reply lines of a mail server: any line gives a code or none, and a 250
// line only ever sets the capability bits it names.
#include "fuzz_support.h"

#include "smtp_private.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 2048)
    return 0;
  std::string line(reinterpret_cast<const char *>(data), size);
  int code = 0;
  bool more = false;
  std::string_view text;
  quzsmtp::parse_reply_line(line, &code, &more, &text);
  FUZZ_CHECK(code == -1 || (code >= 0 && code <= 999));
  FUZZ_CHECK(text.size() <= line.size());
  int bits = 0;
  size_t max_size = 0;
  quzsmtp::apply_capability(text, true, &bits, &max_size);
  const int known = SMTP_AUTH_PLAIN | SMTP_AUTH_LOGIN | SMTP_AUTH_CRAMMD5 | SMTP_HAS_SMTPUTF8 | SMTP_HAS_DSN |
                    SMTP_HAS_STARTTLS;
  FUZZ_CHECK((bits & ~known) == 0);
  return 0;
}
