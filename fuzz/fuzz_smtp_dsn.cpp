// Delivery status parts as mail servers send them: any text is read or
// refused, and a report read from it names an envelope id of ours and a
// recipient without white space.
#include "fuzz_support.h"

#include "smtp_private.h"
#include "yrp.h"

#include <cctype>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 8192)
    return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  quzsmtp::dsn_t dsn;
  int rc = quzsmtp::read_dsn(text, &dsn);
  FUZZ_CHECK(rc >= 0 && rc <= 2);
  if (rc != 0)
    return 0;
  FUZZ_CHECK(dsn.envid.compare(0, 2, "QE") == 0);
  FUZZ_CHECK(!dsn.recipient.empty());
  for (unsigned char c : dsn.recipient)
    FUZZ_CHECK(!isspace(c));
  FUZZ_CHECK(dsn.status == YRP_STATUS_DELIVERED || dsn.status == YRP_STATUS_FAILED || dsn.status == -1);
  return 0;
}
