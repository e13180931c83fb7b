// Mapping files: any file loads or is refused without harm, and a loaded
// mapping applied to any text appends exactly what it reports.
#include "fuzz_support.h"

#include "textrules.h"

#include <fstream>
#include <unistd.h>

namespace {
// Constructed before the atexit handler is registered, so still alive when that handler uses it.
std::string dir;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  char tmpl[] = "/tmp/quz_fuzz_mapping_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  dir = tmpl;
  // The file goes first, as rmdir() removes only an empty directory.
  atexit([] {
    unlink((dir + "/m.map").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string all(reinterpret_cast<const char *>(data), size);
  // "a\n\n\nb" gives file "a" and text "b".
  size_t split = all.find("\n\n\n");
  std::string file = split == std::string::npos ? all : all.substr(0, split);
  std::string text = split == std::string::npos ? "abc" : all.substr(split + 3);
  std::string path = dir + "/m.map";
  // The temporary stream closes at the end of this statement, so the data is flushed before
  // mapping_load opens the path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  mapping_t *m = mapping_load(path.c_str());
  if (m != nullptr) {
    quzfuzz::Buf src, dest;
    vbuf_append2(&src, text.data(), (int)text.size());
    vbuf_append(&dest, "#");
    // dest keeps growing across the passes: with n = 3 its length goes from 1 to 4, with -1 it
    // stays.
    for (int d = MAPPINGTYPE_NONE; d <= MAPPINGTYPE_OUT; d++) {
      int before = (int)dest.v.len;
      int n = mapping_apply(m, (mappingtype_t)d, &src.v, &dest.v);
      FUZZ_CHECK(n == -1 ? (int)dest.v.len == before : (int)dest.v.len == before + n);
    }
    mapping_free(m);
  }
  return 0;
}
