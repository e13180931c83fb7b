// Frames of the own protocol as a client sends them: the socket reader and
// the batch chunk parser take any bytes without reading past them, never
// keep a line end in a value, and what the reader accepted is written and
// read back to the same options.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include "yrpio.h"

namespace {

constexpr size_t kMaxInput = 60000; // fits a pipe without a reader

using Options = std::vector<std::pair<int, std::string>>;

Options options_of(const yrp_oh_t *oh)
{
  Options out;
  for (int i = 0; i < oh->noptions; i++)
    out.emplace_back(oh->options[i]->key, quzfuzz::bytes(&oh->options[i]->vbuf));
  return out;
}

// Reads one frame from bytes written into a pipe (then closed).
int read_frame(const std::string &bytes, yrp_oh_t *oh)
{
  int p[2];
  FUZZ_CHECK(pipe(p) == 0);
  FUZZ_CHECK(write(p[1], bytes.data(), bytes.size()) == (ssize_t)bytes.size());
  close(p[1]);
  BUFF *fb = fb_create(p[0]);
  deadline_t d;
  deadline_init(10, &d);
  int op = yrp_read_operation_with_deadline(fb, oh, &d);
  yrp_close(fb);
  return op;
}

bool is_hex_key(int key)
{
  return key == YRP_KEY_UDH || key == YRP_KEY_MESSAGE || key == YRP_KEY_ORIGINAL_UDH;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > kMaxInput)
    return 0;
  std::string input = quzfuzz::text(data, size);

  yrp_oh_t chunk;
  yrp_oh_init(&chunk, 4);
  int n = yrp_process_chunk(input.data(), (int)input.size(), &chunk);
  FUZZ_CHECK(n == chunk.noptions);
  for (const auto &o : options_of(&chunk))
    FUZZ_CHECK(o.first > 0 && o.second.find('\n') == std::string::npos);
  yrp_oh_destroy(&chunk);

  yrp_oh_t oh;
  yrp_oh_init(&oh, 4);
  int op = read_frame(input, &oh);
  FUZZ_CHECK(op >= -2);
  if (op >= 0) {
    Options first = options_of(&oh);
    for (const auto &o : first)
      FUZZ_CHECK(o.first > 0 && o.second.find_first_of("\r\n") == std::string::npos);
    // The writer hex-codes the binary keys, so those come back as the hex
    // of what was read.
    quzfuzz::Buf frame;
    yrp_encode(op, &oh, &frame);
    yrp_oh_t again;
    yrp_oh_init(&again, 4);
    FUZZ_CHECK(read_frame(frame.str(), &again) == op);
    Options second = options_of(&again);
    FUZZ_CHECK(second.size() == first.size());
    for (size_t i = 0; i < first.size(); i++) {
      FUZZ_CHECK(second[i].first == first[i].first);
      if (!is_hex_key(first[i].first))
        FUZZ_CHECK(second[i].second == first[i].second);
    }
    yrp_oh_destroy(&again);
  }
  yrp_oh_destroy(&oh);
  return 0;
}
