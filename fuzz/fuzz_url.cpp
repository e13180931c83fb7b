// Configured URLs (with alternatives): any text parses or is refused, and
// the masked form never shows a password the parser found.
#include "fuzz_support.h"

#include "url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text = quzfuzz::text(data, size);
  quzfuzz::Buf masked;
  url_mask_text(text.c_str(), &masked);
  url_t *u = url_create(text.c_str());
  if (u != nullptr) {
    std::string password = quzfuzz::bytes(&u->password);
    std::string shown = masked.str();
    // A password that occurs once in the text and holds no '*' (which the
    // mask itself is made of) must be gone from the masked text.
    bool once = !password.empty() && text.find(password) != std::string::npos &&
                text.find(password, text.find(password) + 1) == std::string::npos;
    if (once && password.find('*') == std::string::npos)
      FUZZ_CHECK(shown.find(password) == std::string::npos);
    FUZZ_CHECK(vbuf_length(&u->path) > 0 && u->path.ptr[0] == '/');
    url_free(u);
  }
  return 0;
}
