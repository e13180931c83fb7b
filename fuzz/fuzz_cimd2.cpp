// CIMD2 and SMSCI frames from peers: the header and parameter parsers stay
// within the bytes given, and a frame that parses encodes to bytes that
// parse again and encode to the same bytes. The CIMD2 character form of a
// text read back as GSM codes survives a second trip unchanged.
#include "fuzz_support.h"

#include <string>

#include "cimd2.h"
#include "connector.h"

namespace {

struct Rec {
  cimd2_op_t op;
  char store[256];
  Rec() { cimd2_op_init(&op, store, (int)sizeof store); }
  ~Rec() { cimd2_op_clear(&op); }
};

/* Parses a frame without its start byte, as the reader sees it. */
int parse(Rec &r, const std::string &s, bool smsci)
{
  size_t head;
  if (smsci) {
    head = s.find('\t');
    if (head == std::string::npos || head > CIMD2_MAX_HEADER)
      return -1;
  } else {
    head = 7;
    if (s.size() < head)
      return -1;
  }
  if (cimd2_parse_header(nullptr, &r.op, s.data(), (int)head, smsci) != 0)
    return -1;
  std::string data = s.substr(smsci ? head + 1 : head);
  size_t end = data.find(smsci ? '\r' : '\x03');
  if (end != std::string::npos)
    data.resize(end);
  return cimd2_parse_data(nullptr, &r.op, data.data(), (int)data.size(), smsci);
}

std::string encode(const Rec &r, bool smsci)
{
  quzfuzz::Buf out;
  cimd2_encode_pdu(&r.op, &out, smsci ? SUBPROTOCOL_SMSCI : SUBPROTOCOL_DEFAULT);
  return out.str();
}

std::string gsm_of(const std::string &text)
{
  quzfuzz::Buf out;
  cimd2_text_to_gsm(text.data(), (int)text.size(), &out);
  return out.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  if (size < 1 || size > 8192)
    return 0;
  bool smsci = (data[0] & 1) != 0;
  std::string s = quzfuzz::text(data + 1, size - 1);
  Rec r;
  if (parse(r, s, smsci) == 0) {
    std::string first = encode(r, smsci);
    Rec again;
    FUZZ_CHECK(parse(again, first.substr(1), smsci) == 0);
    FUZZ_CHECK(encode(again, smsci) == first);
  }
  std::string gsm = gsm_of(s);
  for (char ch : gsm)
    FUZZ_CHECK((unsigned char)ch < 128);
  quzfuzz::Buf text;
  cimd2_gsm_to_text(gsm.data(), (int)gsm.size(), &text, 0);
  std::string form = text.str();
  FUZZ_CHECK(form.find_first_of(std::string("\t\x02\x03", 3)) == std::string::npos);
  FUZZ_CHECK(gsm_of(form) == gsm);
  return 0;
}
