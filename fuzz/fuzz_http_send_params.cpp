// Fuzz target: the parameter step of /bin/send. The bytes are a
// submission's parameters as form text (first byte even) or as a JSON body
// (odd); they are applied to a fresh entry of an instance without a
// connection. Whatever they hold, the step either prepares the entry or
// records exactly one refusal, and the JSON and XML answers built from
// that refusal are valid UTF-8 without raw control characters.
#include "../protocols/httpserver_private.h"
#include "connector.h"
#include "fuzz_support.h"
#include "http.h"
#include "queuetype.h"
#include "yrp.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool valid_utf8_without_controls(const std::string &s, bool allow_layout)
{
  for (size_t i = 0; i < s.size();) {
    unsigned char b = (unsigned char)s[i];
    if (b < 0x80) {
      if (b < 0x20 && !(allow_layout && (b == '\t' || b == '\n' || b == '\r')))
        return false;
      i++;
      continue;
    }
    int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : -1;
    if (n < 0 || i + (size_t)n >= s.size())
      return false;
    for (int k = 1; k <= n; k++)
      if (((unsigned char)s[i + (size_t)k] & 0xC0) != 0x80)
        return false;
    i += (size_t)n + 1;
  }
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  static bool registry = (yrp_init_options(), true);
  (void)registry;
  if (size < 1 || size > (1 << 14))
    return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const bool json = (data[0] & 1) != 0;
  postdata_t *pd = json ? postdata_parse_json(text.data(), (int)text.size()) : postdata_parse(text.c_str());
  if (pd == nullptr)
    return 0;

  connector_t c{};
  connectorchild_t cc{};
  c.name = const_cast<char *>("web");
  c.protocol = PROTOCOL_HTTP;
  yrp_oh_init(&c.oh_default, 4);
  cc.connector = &c;
  cc.nameno = const_cast<char *>("(web,0)");

  for (http_contenttype_t kind : {HTTP_CONTENTTYPE_JSON, HTTP_CONTENTTYPE_XML}) {
    http_request_t *request = http_request_create();
    request->cc = &cc;
    request->charset = json ? 32 : -1;
    request->response_contenttype = kind;
    QE *qe = qe_create();
    int rc = http_send_prepare(&cc, nullptr, request, pd, 1, 0, qe);
    FUZZ_CHECK(pbuf_size(&request->response_parts) == (rc == 0 ? 0 : 1));
    http_request_build_response(request);
    std::string body(vbuf_notnull(&request->statustext), (size_t)vbuf_length(&request->statustext));
    FUZZ_CHECK(valid_utf8_without_controls(body, true));
    qe_free2(qe, 0);
    http_request_free(request);
  }
  yrp_oh_destroy(&c.oh_default);
  postdata_free(pd);
  return 0;
}
