/*
 * xsave.cpp - the safe file save.
 *
 * The content goes to "<name>.new", is flushed to disk, and is then renamed
 * over the target in one step, so a reader (or a crash) sees either the old
 * file or the new one, never a missing or half-written target.
 */
#include "vbuftype.h"
#include "xlog.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int xsave(const char *filename, const void *data, int len)
{
  if (filename == nullptr || len < 0 || (data == nullptr && len > 0))
    return -1;
  char newname[4096], oldname[4096];
  if (snprintf(newname, sizeof newname, "%s.new", filename) >= (int)sizeof newname ||
      snprintf(oldname, sizeof oldname, "%s.old", filename) >= (int)sizeof oldname)
    return -1;

  int fd = open(newname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return -1;
  const char *p = static_cast<const char *>(data);
  int left = len;
  while (left > 0) {
    ssize_t n = write(fd, p, (size_t)left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    p += n;
    left -= (int)n;
  }
  bool ok = left == 0 && fsync(fd) == 0;
  if (close(fd) != 0)
    ok = false;
  if (!ok || rename(newname, filename) != 0) {
    unlink(newname);
    return -1;
  }
  // A ".old" copy left by an earlier scheme would only confuse an operator.
  unlink(oldname);
  return 0;
}
