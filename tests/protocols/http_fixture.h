// A connector instance whose connection is one end of a socket pair: the
// test plays the peer on the other end.
#ifndef QUZ_TEST_HTTP_FIXTURE_H
#define QUZ_TEST_HTTP_FIXTURE_H

#include "buff.h"
#include "connector.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace quztest {

struct HttpPeer {
  connector_t c{};
  connectorchild_t cc{};
  int peer = -1; // the test's end

  explicit HttpPeer(int protocol = PROTOCOL_HTTP)
  {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    c.name = const_cast<char *>("web");
    c.protocol = protocol;
    c.idletimeout = 30;
    c.urlhost = const_cast<char *>("127.0.0.1");
    c.url = const_cast<char *>("/bin/send");
    yrp_oh_init(&c.oh_default, 4);
    cc.connector = &c;
    cc.nameno = const_cast<char *>("(web,0)");
    cc.FD = fd_create();
    fd_fb_create(cc.FD, sv[0]);
    peer = sv[1];
  }
  ~HttpPeer()
  {
    if (BUFF *fb = fd_fb_get_for_close(cc.FD)) {
      fd_fb_release(cc.FD, fb);
      fd_fb_release(cc.FD, fb); // the owner's reference closes it
    }
    fd_free(cc.FD);
    if (peer >= 0)
      close(peer);
    yrp_oh_destroy(&c.oh_default);
  }
  HttpPeer(const HttpPeer &) = delete;
  HttpPeer &operator=(const HttpPeer &) = delete;

  void send(const std::string &bytes) const { (void)!write(peer, bytes.data(), bytes.size()); }
  void close_peer()
  {
    close(peer);
    peer = -1;
  }
  // Everything the instance wrote, read until nothing more comes for
  // wait_ms milliseconds (or the instance's end is closed).
  std::string received(int wait_ms = 300) const
  {
    std::string out;
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, wait_ms) <= 0)
        return out;
      char buf[8192];
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0)
        return out;
      out.append(buf, (size_t)n);
    }
  }
};

} // namespace quztest

#endif
