// RETRYSCHEME files: any file loads (reading stops at a bad row) and every
// row read is sound: a known level, a hold delay that is a real time, a
// row matches its own range's low ends and never the other level, and a
// row with both "any" flags matches every failure of its level.
#include "fuzz_support.h"

#include "connector_retry.h"

#include <fstream>
#include <unistd.h>

namespace {
std::string dir;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  char tmpl[] = "/tmp/quz_fuzz_retryscheme_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  dir = tmpl;
  atexit([] {
    unlink((dir + "/r.txt").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = dir + "/r.txt";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << quzfuzz::text(data, size);
  retryscheme_state_t state{pbuf_create(8, 8, nullptr)};
  connector_retryscheme_load(path.c_str(), &state);
  for (int i = 0; i < pbuf_size(state.list); i++) {
    auto *row = static_cast<const retryinfo_t *>(pbuf_getat(state.list, i));
    FUZZ_CHECK(row->level == RETRY_LEVEL_CONNECTION || row->level == RETRY_LEVEL_MESSAGE);
    FUZZ_CHECK(row->holddelay.tv_sec >= 0 && row->holddelay.tv_usec >= 0 && row->holddelay.tv_usec < 1000000);
    if ((row->flags & (RETRYINFO_ANY_COMMAND | RETRYINFO_ANY_ERROR)) ==
        (RETRYINFO_ANY_COMMAND | RETRYINFO_ANY_ERROR)) {
      FUZZ_CHECK(connector_find_retryinfo(state.list, row->level, 12345, -7) != nullptr);
    }
    retryinfo_t key{};
    key.level = row->level;
    key.command_low = row->command_low;
    key.error_low = row->error_low;
    // The low ends of a well-formed range match their own row.
    if (row->command_low <= row->command_high && row->error_low <= row->error_high)
      FUZZ_CHECK(connector_match_retryinfo(row, &key) == 1);
    key.level = 1 - row->level;
    FUZZ_CHECK(connector_match_retryinfo(row, &key) == 0);
  }
  connector_retryscheme_destroy(state.list);
  return 0;
}
