// MM7 and PAP document reader: any bytes as a document read into a fresh
// entry. Whatever push id or message id a document carried, a PAP answer
// written with it must read back with exactly the same texts (the writer
// escapes what it inserts).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "connector.h"
#include "mms.h"
#include "queuetype.h"

namespace {

int read(const std::string &doc, QE *qe, parseinfo_t *info)
{
  *info = parseinfo_t{};
  info->qe = qe;
  int result = mms_parse_xml(doc.data(), (int)doc.size(), info);
  FUZZ_CHECK(result == 0 || result == -1);
  return result;
}

bool same(const char *a, const char *b)
{
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  static bool options = (yrp_init_options(), true);
  (void)options;
  QE *qe = qe_create();
  parseinfo_t info;
  read(quzfuzz::text(data, size), qe, &info);
  qe->mms = info.mms;
  const char *pushid = info.pushid != nullptr ? info.pushid : info.mms != nullptr ? info.mms->pushid : nullptr;
  if (pushid != nullptr || info.messageid != nullptr) {
    quzfuzz::Buf out;
    mms_encodepap_reply(nullptr, &out, 0x91, 1000, 2, 0, pushid, info.messageid);
    QE *again = qe_create();
    parseinfo_t back;
    FUZZ_CHECK(read(out.str(), again, &back) == 0);
    FUZZ_CHECK(back.messagetype == 0x91);
    FUZZ_CHECK(same(back.pushid, pushid));
    parseinfo_clear(&back);
    mms_destroy(back.mms);
    qe_free0(again);
  }
  parseinfo_clear(&info);
  qe_free0(qe);
  return 0;
}
