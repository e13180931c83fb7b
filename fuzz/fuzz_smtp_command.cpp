// MAIL and RCPT arguments as a client sends them: any text parses or is
// refused; what parses holds no line break, its address is valid UTF-8,
// and its xtext values encode and decode back to themselves.
#include "fuzz_support.h"

#include "smtp_private.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string address;
  quzsmtp::params_t p;
  if (quzsmtp::parse_path(text, &address, &p) != 0)
    return 0;
  FUZZ_CHECK(address.find_first_of("\r\n") == std::string::npos);
  FUZZ_CHECK(quzsmtp::valid_utf8(address));
  for (const std::string *v : {&p.envid, &p.orcpt}) {
    FUZZ_CHECK(v->find_first_of("\r\n") == std::string::npos);
    std::string encoded;
    quzsmtp::xtext_encode(*v, &encoded);
    FUZZ_CHECK(encoded.find_first_of("\r\n <>") == std::string::npos);
    FUZZ_CHECK(quzsmtp::xtext_decode(encoded) == *v);
  }
  FUZZ_CHECK(p.notify >= -1 && p.notify <= 1);
  return 0;
}
