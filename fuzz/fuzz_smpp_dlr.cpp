// Receipt texts from message centres: the id form and the fixed-column
// form are read within the bytes given (the text is not terminated), and
// a receipt said to be recognised has its id and status word filled.
#include "fuzz_support.h"

#include <vector>

#include "dlrtype.h"
#include "smpp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 4096)
    return 0;
  static bool ready = false;
  if (!ready) {
    smpp_initialize_regexps();
    ready = true;
  }
  // An exact-size block: a read past the text is caught.
  std::vector<char> block(data, data + size);
  dlrinfo_t *info = dlrinfo_create();
  info->mess = block.data();
  info->messlen = (int)size;
  int normal = smpp_handle_dlr_body_normal(nullptr, info);
  if (normal)
    FUZZ_CHECK(info->status != 0 && info->statustext.len > 0);
  int fixed = smpp_handle_dlr_body_comverse(nullptr, info);
  if (fixed)
    FUZZ_CHECK(size >= 46 && info->keyword.len > 0 && info->keyword.len <= 10);
  info->mess = nullptr;
  dlrinfo_free(info);
  return 0;
}
