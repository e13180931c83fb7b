// Text queue files: every file loads without harm, and no entry is made
// from more than one block of lines (a block ends at an empty line). A file
// that cannot be loaded is kept, never half-deleted; the run clears it.
#include "fuzz_support.h"

#include "queuefile.h"
#include "queuetype.h"

#include <unistd.h>

namespace {

std::string dir;

int take(QE *qe, void *arg)
{
  (*static_cast<int *>(arg))++;
  qe_free0(qe);
  return 1;
}

// Blocks of non-empty lines; a line of only "\r" counts as empty.
int blocks(const std::string &text)
{
  int n = 0;
  bool in_block = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty()) {
      in_block = false;
    } else if (!in_block) {
      in_block = true;
      n++;
    }
    start = end + 1;
  }
  return n;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  yrp_init_options();
  char tmpl[] = "/tmp/quz_fuzz_queuefile_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  dir = tmpl;
  atexit([] { rmdir(dir.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string text = quzfuzz::text(data, size);
  FILE *fp = fopen((dir + "/queues.dat").c_str(), "w");
  FUZZ_CHECK(fp != nullptr);
  if (size > 0)
    FUZZ_CHECK(fwrite(data, 1, size, fp) == size);
  fclose(fp);
  int taken = 0;
  int n = queues_loadfile2(dir.c_str(), "queues.dat", nullptr, take, &taken);
  FUZZ_CHECK(n == taken);
  FUZZ_CHECK(n <= blocks(text));
  // What could not be loaded is kept for a look (aside as .bad, claimed as
  // .loading, or in place); clear it so every input starts from nothing.
  for (const char *rest : {"", ".loading", ".bad", ".bad.1"})
    unlink((dir + "/queues.dat" + rest).c_str());
  return 0;
}
