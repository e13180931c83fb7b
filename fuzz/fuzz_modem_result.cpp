// The modem's result-code reader over bytes a modem (or a terminal server
// behind a TCP line) sends: every read ends, the stored texts stay within
// their fields, and the text wait finds a text the stream holds.
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "buff.h"
#include "modemline.h"

namespace {

// A holder over a socket pair whose writing end is closed after the input.
FaxData *line_with(const uint8_t *data, size_t size)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return nullptr;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(sv[0], data + done, size - done);
    if (n <= 0)
      break;
    done += (size_t)n;
  }
  close(sv[0]);
  FaxData *fd = fd_create();
  fd_fb_create(fd, sv[1]);
  return fd;
}

void drop(FaxData *fd)
{
  BUFF *fb = fd_fb_get_for_close(fd);
  fd_fb_release(fd, fb);
  fd_fb_release(fd, fb);
  fd_free(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 65536)
    return 0;
  FaxData *fd = line_with(data, size);
  FUZZ_CHECK(fd != nullptr);
  // Each result consumes at least one byte, so the reads end.
  for (size_t reads = 0;; reads++) {
    FUZZ_CHECK(reads <= size);
    deadline_t d;
    deadline_init(1, &d);
    if (mread_message(fd, &d) != 0)
      break;
    FUZZ_CHECK(strlen(fd->msgtxt) < sizeof fd->msgtxt);
    FUZZ_CHECK(strnlen(fd->remote_id, sizeof fd->remote_id) < sizeof fd->remote_id);
    FUZZ_CHECK(fd->message >= -1 && fd->message <= 19);
  }
  drop(fd);

  // The text wait: a text cut from the input is found in it.
  if (size >= 2) {
    size_t len = 1 + data[0] % 8;
    if (len < size) {
      std::string want(reinterpret_cast<const char *>(data) + size - len, len);
      if (want.find('\0') == std::string::npos) {
        FaxData *w = line_with(data + 1, size - 1);
        // The whole stream is in the socket and its end follows, so the
        // wait ends by itself: its deadline only has to outlast a busy
        // machine's pauses (a tenth of a second did not, beside the other
        // fuzz runs).
        deadline_t d;
        deadline_init(100, &d);
        FUZZ_CHECK(mwait_for_message(w, want.c_str(), &d) == 0);
        drop(w);
      }
    }
  }
  return 0;
}
