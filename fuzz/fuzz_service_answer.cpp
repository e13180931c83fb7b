// An entry as the message-store service answers "/qe/next": an answer
// that gives an entry gives one with an id, and the entry written back as
// the store request writes it reads back to the same id, retry offset and
// hold time.
#include "fuzz_support.h"

#include "qe_db.h"
#include "queuetype.h"
#include "yrp.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  yrp_init_options();
  std::string in = quzfuzz::text(data, size);
  QE *qe = qe_service_entry_from_json(in.data(), (int)in.size(), nullptr);
  if (qe == nullptr)
    return 0;
  int idlen = 0;
  const char *id = qe_option_get2(qe, YRP_KEY_ID, &idlen);
  FUZZ_CHECK(id != nullptr);
  quzfuzz::Buf b;
  qe_service_qe_json(qe, &b.v);
  QE *again = qe_service_entry_from_json(b.v.ptr, (int)b.v.len, nullptr);
  FUZZ_CHECK(again != nullptr);
  int len2 = 0;
  const char *id2 = qe_option_get2(again, YRP_KEY_ID, &len2);
  FUZZ_CHECK(id2 != nullptr && len2 == idlen && memcmp(id, id2, idlen) == 0);
  FUZZ_CHECK(again->retry_offset == qe->retry_offset);
  FUZZ_CHECK(again->holduntil.tv_sec == qe->holduntil.tv_sec);
  qe_free0(again);
  qe_free0(qe);
  return 0;
}
