// The line reader under every file reader: lines end only at '\n', so the
// lines read with their newlines give back the file byte for byte, and
// without them, the file split at each '\n'.
#include "fuzz_support.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  std::string text = quzfuzz::text(data, size);
  FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  FUZZ_CHECK(fp != nullptr);
  quzfuzz::Buf line;
  std::string joined;
  for (int n; (n = vbuf_gets2(&line, fp, 1)) >= 0;) {
    FUZZ_CHECK(n == (int)line.v.len && n > 0);
    joined += line.str();
  }
  FUZZ_CHECK(joined == text);

  rewind(fp);
  std::vector<std::string> want;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    want.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string &w : want) {
    FUZZ_CHECK(vbuf_gets(&line, fp) == (int)w.size());
    FUZZ_CHECK(line.str() == w);
  }
  FUZZ_CHECK(vbuf_gets(&line, fp) == -1);
  fclose(fp);
  return 0;
}
