// Fuzz target: the cookie parser, then the Cookie and Set-Cookie lines and
// the expiry of whatever the jar holds.
#include "cookie.h"
#include "http.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > (1 << 16))
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size); // NUL-terminated copy
  cookiejar_t *jar = cookiejar_create();
  cookieparse(jar, text.c_str(), "h.example.com", "/app/x");
  cookieparse(jar, text.c_str(), "a.example.com", "/");
  http_request_t *request = http_request_create();
  vbuf_append(&request->host, "h.example.com:8080");
  vbuf_append(&request->url, "/app/send");
  vbuf_t out;
  vbuf_init0(&out);
  cookie_appendformatted(jar, request, &out);
  cookie_appendformattedreply(jar, request, &out);
  vbuf_freeptr(&out);
  cookiejar_expire(jar);
  http_request_free(request);
  cookiejar_free(jar);
  return 0;
}
