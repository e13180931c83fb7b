/*
 * fuzz_ucp_xser.cpp - the extra-services field XSER of UCP operations from
 * peers, as its hexadecimal text, into a queue entry. The text sits in a
 * block of its exact size, so a read past the field is seen. A parse that
 * succeeds keeps every element of type 14 and above whole: type, length
 * byte and exactly that many value bytes; a billing identifier of at most
 * 20 bytes; a user data header only when one was parsed.
 */
#include "fuzz_support.h"

#include <cstring>
#include <vector>

#include "listtype.h"
#include "queuetype.h"
#include "ucp.h"
#include "xlog.h"
#include "yrp.h"

namespace {

void once()
{
  static bool done = [] {
    xloglevel = -1;
    yrp_init_options();
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    return true;
  }();
  (void)done;
}

void check_extra(yrp_option_t *option, void *)
{
  int len = 0;
  const char *bytes = yrp_option_get2(option, &len);
  FUZZ_CHECK(bytes != nullptr && len >= 2);
  FUZZ_CHECK((unsigned char)bytes[0] >= 0x14);
  FUZZ_CHECK(len == 2 + (unsigned char)bytes[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  once();
  if (size > 4096)
    return 0;
  std::vector<char> block(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
  QE *qe = qe_create();
  int charcode = 0;
  int rc = ucp_xser_parse(nullptr, qe, block.data(), (int)block.size(), &charcode);
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    qe_foreach_keyed_option(qe, YRP_KEY_XSER_EXTRA, check_extra, nullptr);
    int len = 0;
    if (qe_option_get2(qe, YRP_KEY_BILLINGID, &len) != nullptr)
      FUZZ_CHECK(len > 0 && len <= 20);
    if (qe_option_get(qe, YRP_KEY_ORIGINAL_UDH) != nullptr)
      FUZZ_CHECK(qe->udh != nullptr);
  }
  qe_free(qe);
  return 0;
}
