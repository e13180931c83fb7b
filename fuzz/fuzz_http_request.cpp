// Fuzz target: the server side reading requests (line, header fields,
// body) from a connection that carries the input and then ends, and
// answering each one.
#include "fuzz_support.h"
#include "connector_record.h"
#include "connector.h"
#include "http.h"
#include "yrp.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

// Plays a client that sends the input and hangs up: the bytes go into one end of a socket pair,
// that end is closed, and the server-side calls read the other. Each round takes request line,
// headers and body in that order, parses the body as JSON or form text, and answers; another round
// follows only an HTTP/1.1 request that did not force a close.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  // The peer is closed before the first answer, so without SIG_IGN the first write to it could
  // kill the process.
  static bool once = (yrp_init_options(), signal(SIGPIPE, SIG_IGN), true);
  (void)once;
  // Nothing reads sv[0] until the whole input is written, so an input beyond the socket buffer
  // would block write() forever.
  if (size > 60000)
    return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return 0;
  if (size > 0 && write(sv[1], data, size) != (ssize_t)size) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  close(sv[1]); // answers fail at once; the input ends
  connector_t c{};
  c.name = const_cast<char *>("fuzz");
  c.protocol = PROTOCOL_HTTP;
  c.urlhost = const_cast<char *>("h");
  connectorchild_t cc{};
  cc.connector = &c;
  cc.nameno = const_cast<char *>("(fuzz,0)");
  cc.FD = fd_create();
  fd_fb_create(cc.FD, sv[0]);
  for (int i = 0; i < 16; i++) {
    int timeout = 0;
    http_request_t *r = http_read_requestline(&cc, &timeout);
    if (r == nullptr)
      break;
    deadline_t deadline;
    deadline_init(10, &deadline);
    bool go_on = http_read_headers(r, &deadline) == 0 && http_readbody(r, &deadline, cc.FD) == 0;
    if (go_on) {
      postdata_t *pd = r->request_contenttype == HTTP_CONTENTTYPE_JSON
                           ? postdata_parse_json(vbuf_notnull(r->data), vbuf_length(r->data))
                           : postdata_parse(vbuf_notnull(r->data));
      postdata_free(pd);
      r->status = HTTP_STATUS_200_OK;
      vbuf_append(&r->statustext, "ok");
      http_send_response(r);
      go_on = !r->forceclose && r->protocol == 11;
    }
    http_request_free(r);
    if (!go_on)
      break;
  }
  if (BUFF *fb = fd_fb_get_for_close(cc.FD)) {
    fd_fb_release(cc.FD, fb);
    fd_fb_release(cc.FD, fb);
  }
  fd_free(cc.FD);
  return 0;
}
