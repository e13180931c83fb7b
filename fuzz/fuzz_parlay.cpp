// Fuzz target: the reader of ParlayX SMS notifications that a peer posts
// to "/parlayx". Whatever the body, the reader answers 0 or 2, a document
// that is no XML (or carries a document type declaration) yields nothing,
// a received message comes with its text as valid UTF-8 and its length,
// and the same body read twice says the same.
#include "fuzz_support.h"
#include "http_hlr.h"

#include <libxml/parser.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Outcome {
  int result = 0;
  int msgtype = 0, status = 0;
  std::string messageid, destaddr, text, source, dest;
};

bool valid_utf8(const std::string &s)
{
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + (size_t)n >= s.size())
      return false;
    for (int k = 1; k <= n; k++)
      if (((unsigned char)s[i + (size_t)k] >> 6) != 2)
        return false;
    i += (size_t)n + 1;
  }
  return true;
}

Outcome read(const uint8_t *data, size_t size)
{
  http_request_t *request = http_request_create();
  vbuf_append2(request->data, reinterpret_cast<const char *>(data), (int)size);
  parlay_data_t pd;
  memset(&pd, 0, sizeof pd);
  Outcome o;
  o.result = parlay_parse(nullptr, request, &pd);
  o.msgtype = (int)pd.msgtype;
  o.status = (int)pd.status;
  o.messageid = pd.messageid != nullptr ? pd.messageid : "";
  o.destaddr = pd.destaddr != nullptr ? pd.destaddr : "";
  if (pd.message != nullptr) {
    o.text = quzfuzz::bytes(&pd.message->message);
    o.source = quzfuzz::bytes(&pd.message->sourceaddr);
    o.dest = quzfuzz::bytes(&pd.message->destaddr);
    FUZZ_CHECK(pd.message->len == (int)o.text.size());
  }
  FUZZ_CHECK(o.msgtype != YRP_MSGTYPE_NORMAL || pd.message != nullptr);
  parlay_data_clear(&pd);
  http_request_free(request);
  return o;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  xmlInitParser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 100000)
    return 0;
  Outcome a = read(data, size);
  FUZZ_CHECK(a.result == 0 || a.result == 2);
  if (a.result == 2)
    FUZZ_CHECK(a.msgtype == 0 && a.messageid.empty() && a.destaddr.empty());
  FUZZ_CHECK(valid_utf8(a.text));
  Outcome b = read(data, size);
  FUZZ_CHECK(a.result == b.result && a.msgtype == b.msgtype && a.status == b.status);
  FUZZ_CHECK(a.messageid == b.messageid && a.destaddr == b.destaddr && a.text == b.text);
  FUZZ_CHECK(a.source == b.source && a.dest == b.dest);
  return 0;
}
