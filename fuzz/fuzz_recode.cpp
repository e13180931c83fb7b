// Recoding of message bodies from peers: any bytes in any source code,
// for any set of allowed encodings. The chosen code is one the set allows
// (or 0 with nothing appended); GSM output holds only 7-bit codes, UTF-16
// output whole units; recoding a UTF-8 result to UTF-8 again changes
// nothing (but for U+FEFF, which the reader takes for a byte-order mark);
// a received body is formatted without harm.
#include "fuzz_support.h"

#include "connector_record.h"
#include "connector.h"
#include "queuetype.h"
#include "recode.h"
#include "xstring.h"

#include <climits>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  quzfuzz::Reader r(data, size);
  static const int codes[] = {0, 1, 2, 3, 4, 16, 32, -1};
  const int src = codes[r.byte() % 8];
  const uint32_t allowed = (uint32_t)r.int16() & 0x1FF;
  const unsigned char *body = r.p;
  const int len = (int)r.left;

  quzfuzz::Buf out;
  vbuf_append(&out, "#");
  int cc = recode(body, len, src, &out, allowed);
  std::string s = out.str().substr(1);
  switch (cc) {
  case 0:
    FUZZ_CHECK(s.empty());
    break;
  case CHARCODE_GSM7:
    FUZZ_CHECK(allowed & YRP_ENCODING_GSM_DEFAULT);
    for (unsigned char ch : s)
      FUZZ_CHECK(ch < 0x80);
    break;
  case CHARCODE_LATIN1:
    FUZZ_CHECK(allowed & YRP_ENCODING_LATIN1);
    break;
  case CHARCODE_UCS2:
    FUZZ_CHECK(allowed & YRP_ENCODING_UTF16);
    FUZZ_CHECK(s.size() % 2 == 0);
    break;
  case CHARCODE_UTF8:
    FUZZ_CHECK(allowed & (YRP_ENCODING_UTF8 | YRP_ENCODING_UTF8_JSON));
    // (U+FEFF aside: the UTF-8 reader takes it for a byte-order mark.)
    if ((allowed & YRP_ENCODING_UTF8) && !(allowed & YRP_ENCODING_UTF8_JSON) &&
        s.find("\xEF\xBB\xBF") == std::string::npos) {
      quzfuzz::Buf again;
      FUZZ_CHECK(recode(reinterpret_cast<const unsigned char *>(s.data()), (int)s.size(),
                        CHARCODE_UTF8, &again, YRP_ENCODING_UTF8) == CHARCODE_UTF8);
      FUZZ_CHECK(again.str() == s);
    }
    break;
  default:
    FUZZ_CHECK(false);
  }
  recode_keep_it(src, allowed, (mappingtype_t)(data[0] % 3));

  // The intake's path for a received body, on a connector without rules.
  connector_t c{};
  connectorchild_t cc_{};
  c.default_charcode_text_in = INT_MIN;
  c.default_charcode_text_in_soft = src > 0 ? src : INT_MIN;
  c.force_charcode = INT_MIN;
  cc_.connector = &c;
  QE *qe = qe_create();
  int n = connector_formatmessage_in(&cc_, qe, reinterpret_cast<const char *>(body), len);
  int mlen = 0;
  qe_option_get2(qe, YRP_KEY_MESSAGE, &mlen);
  FUZZ_CHECK(n == mlen);
  qe_free0(qe);
  return 0;
}
