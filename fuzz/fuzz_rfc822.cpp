// Fuzz target: the header block reader on a connection that carries the
// input and then ends.
#include "rfc822.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size > 60000) // what a pipe takes without a reader
    return 0;
  int fds[2];
  if (pipe(fds) != 0)
    return 0;
  if (size > 0 && write(fds[1], data, size) != (ssize_t)size) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  close(fds[1]);
  BUFF *fb = fb_create(fds[0]);
  deadline_t deadline;
  deadline_init(10, &deadline);
  pbuf_t *list = rfc822_readheaders(fb, &deadline);
  rfc822_findheader(list, "Content-Type");
  rfc822_findheaderornull(list, "");
  pbuf_free(list);
  fb_destroy(fb);
  close(fds[0]);
  return 0;
}
