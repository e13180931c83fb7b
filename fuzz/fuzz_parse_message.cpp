// Body templates over message texts from peers: any template and any text
// in GSM or ISO-8859-1 are split without harm; MESSAGE, when added, is
// never longer than the text, and KEYWORD never longer than its limit.
#include "fuzz_support.h"

#include "textrules.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size < 2)
    return 0;
  const int charset = data[0] & 1 ? 1 : 3;
  const int kwmaxlen = data[1] % 32;
  std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
  size_t split = rest.find('\0');
  std::string model = split == std::string::npos ? rest : rest.substr(0, split);
  std::string message = split == std::string::npos ? "" : rest.substr(split + 1);

  yrp_oh_t oh;
  yrp_oh_init(&oh, 4);
  parse_message(&oh, model.c_str(), message.data(), (int)message.size(), kwmaxlen, charset);
  int len = 0;
  if (yrp_oh_get2(&oh, YRP_KEY_MESSAGE, &len) != nullptr)
    FUZZ_CHECK((size_t)len <= message.size());
  if (yrp_oh_get2(&oh, YRP_KEY_KEYWORD, &len) != nullptr)
    FUZZ_CHECK(len <= kwmaxlen);
  yrp_oh_destroy(&oh);
  return 0;
}
