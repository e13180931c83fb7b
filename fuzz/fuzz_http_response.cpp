// Fuzz target: the client side reading a response (status line, header
// fields, a body by length, chunked or to the end) from a connection that
// carries the input and then ends.
#include "fuzz_support.h"
#include "connector_record.h"
#include "connector.h"
#include "cookie.h"
#include "httputil.h"

#include <cstddef>
#include <cstdint>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  if (size > 60000)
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
  connector_t c{};
  c.name = const_cast<char *>("fuzz");
  c.protocol = PROTOCOL_HTTP;
  c.urlhost = const_cast<char *>("h");
  c.url = const_cast<char *>("/");
  connectorchild_t cc{};
  cc.connector = &c;
  cc.nameno = const_cast<char *>("(fuzz,0)");
  FaxData *fd = fd_create();
  fd_fb_create(fd, fds[0]);
  cookiejar_t *jar = cookiejar_create();
  deadline_t deadline;
  deadline_init(10, &deadline);
  for (int i = 0; i < 4; i++) {
    http_response_t *res = http_read_reqresponse(&cc, fd, &deadline, jar);
    int status = res->status;
    http_response_destroy(res);
    if (status < 0)
      break;
  }
  cookiejar_free(jar);
  if (BUFF *fb = fd_fb_get_for_close(fd)) {
    fd_fb_release(fd, fb);
    fd_fb_release(fd, fb);
  }
  fd_free(fd);
  return 0;
}
