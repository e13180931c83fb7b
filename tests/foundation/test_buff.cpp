// Buffered connection I/O over socket pairs and pipes: deadline reads,
// partial data, peer close, line readers, complete writes, the holder.
#include <gtest/gtest.h>

#include "buff.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A connected pair: `fb` wraps one end, `peer` is the other descriptor.
class Pair {
public:
  Pair()
  {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fb = fb_create(sv[0]);
    peer = sv[1];
  }
  ~Pair()
  {
    if (fb != nullptr) {
      xbclose(fb);
      fb_destroy(fb);
    }
    close_peer();
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;

  void send(const std::string &s) const { send(s.data(), s.size()); }
  void send(const char *s, size_t n) const { ASSERT_EQ(write(peer, s, n), (ssize_t)n); }
  void close_peer()
  {
    if (peer >= 0)
      close(peer);
    peer = -1;
  }
  // Bytes waiting in the socket itself (not in fb's buffer).
  int pending_in_socket() const
  {
    char tmp[8192];
    ssize_t r = recv(fb->fd, tmp, sizeof tmp, MSG_DONTWAIT | MSG_PEEK);
    return r < 0 ? 0 : (int)r;
  }

  BUFF *fb;
  int peer;
};

deadline_t in_tenths(int tenths)
{
  deadline_t d;
  deadline_init(tenths, &d);
  return d;
}

TEST(Xbreadt, ReadsExactlyAndKeepsTheRestBuffered)
{
  Pair p;
  p.send(std::string(100, 'a'));
  char buf[128];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(xbreadt(p.fb, buf, 4, &d), 4);
  EXPECT_EQ(p.fb->n - p.fb->rinx, 96); // all taken in, 96 left for the next call
  EXPECT_EQ(p.pending_in_socket(), 0);
  EXPECT_EQ(xbreadt(p.fb, buf, 96, &d), 96);
  EXPECT_EQ(p.fb->n, 0);
  EXPECT_EQ(p.fb->rinx, 0);
}

TEST(Xbreadt, NegativeSizeTakesNoMoreThanAskedFromTheDescriptor)
{
  Pair p;
  p.send(std::string(100, 'b'));
  char buf[8];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(xbreadt(p.fb, buf, -4, &d), 4);
  EXPECT_EQ(std::string(buf, 4), "bbbb");
  EXPECT_EQ(p.fb->n - p.fb->rinx, 0);
  EXPECT_EQ(p.pending_in_socket(), 96);
}

// What waits on the socket is taken in only when the buffer is empty, and
// never with a wait; the end of the stream is left for the read after it.
TEST(XbtakeWaiting, TakesOnlyWhatIsThereIntoAnEmptyBuffer)
{
  Pair p;
  EXPECT_EQ(xbtake_waiting(p.fb), 0); // nothing sent: no wait, nothing taken
  p.send("abcdef");
  char buf[8];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(xbreadt(p.fb, buf, 2, &d), 2);
  p.send("gh");
  EXPECT_EQ(xbtake_waiting(p.fb), 0); // "cdef" still buffered: the socket stays as it is
  EXPECT_EQ(p.pending_in_socket(), 2);
  EXPECT_EQ(xbreadt(p.fb, buf, 4, &d), 4);
  EXPECT_EQ(xbtake_waiting(p.fb), 1);
  EXPECT_EQ(p.pending_in_socket(), 0);
  EXPECT_EQ(xbreadt(p.fb, buf, 2, &d), 2);
  EXPECT_EQ(std::string(buf, 2), "gh");
  p.close_peer();
  EXPECT_EQ(xbtake_waiting(p.fb), 0);
  EXPECT_EQ(xbreadt(p.fb, buf, 1, &d), -2);
  EXPECT_EQ(xbtake_waiting(nullptr), 0);
}

TEST(Xbreadt, PartialDataThenPeerClose)
{
  Pair p;
  p.send("1234");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    p.close_peer();
  });
  char buf[16];
  deadline_t d = in_tenths(50);
  EXPECT_EQ(xbreadt(p.fb, buf, 10, &d), 4);
  closer.join();
  EXPECT_EQ(std::string(buf, 4), "1234");
  EXPECT_EQ(xbreadt(p.fb, buf, 10, &d), -2);
}

TEST(Xbreadt, DataSentJustBeforeCloseIsNotLost)
{
  Pair p;
  p.send("last words");
  p.close_peer();
  char buf[16];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(xbreadt(p.fb, buf, 16, &d), 10);
  EXPECT_EQ(std::string(buf, 10), "last words");
  EXPECT_EQ(xbreadt(p.fb, buf, 1, &d), -2);
}

TEST(Xbreadt, PeerCloseWithNothingIsGone)
{
  Pair p;
  p.close_peer();
  char buf[4];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(xbreadt(p.fb, buf, 4, &d), -2);
}

TEST(Xbreadt, DeadlineWithNothingReceivedIsTimeOut)
{
  Pair p;
  char buf[4];
  deadline_t d = in_tenths(2);
  EXPECT_EQ(xbreadt(p.fb, buf, 4, &d), -1);
}

TEST(Xbreadt, TimeOutAfterPartialDataReportsTheBytesTaken)
{
  // The bytes already moved out of the stream are reported, so a caller
  // that goes on reading stays in step with the stream.
  Pair p;
  p.send("abcd");
  char buf[16];
  deadline_t d = in_tenths(2);
  EXPECT_EQ(xbreadt(p.fb, buf, 10, &d), 4);
  EXPECT_EQ(std::string(buf, 4), "abcd");
  p.send("efghij");
  d = in_tenths(10);
  EXPECT_EQ(xbreadt(p.fb, buf, 6, &d), 6);
  EXPECT_EQ(std::string(buf, 6), "efghij");
}

TEST(Xbreadt, NullDeadlineWaitsWithoutLimit)
{
  Pair p;
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.send("xy");
  });
  char buf[2];
  EXPECT_EQ(xbreadt(p.fb, buf, 2, nullptr), 2);
  sender.join();
}

TEST(Xbreadt, NoBufferOrNoDescriptorIsGone)
{
  char buf[1];
  EXPECT_EQ(xbreadt(nullptr, buf, 1, nullptr), -2);
  BUFF *fb = fb_create(-1);
  EXPECT_EQ(fb_isvalid(fb), 0);
  EXPECT_EQ(xbreadt(fb, buf, 1, nullptr), -2);
  fb_destroy(fb);
}

TEST(LineReaders, LineLongerThanTheCallersBufferIsCut)
{
  Pair p;
  p.send("ABCDEFGHIJKL\r\nOK\r\n");
  char line[8];
  memset(line, 'z', sizeof line);
  EXPECT_EQ(get_line(p.fb, line, (int)sizeof line), 14); // consumed, line end included
  EXPECT_STREQ(line, "ABCDEFG");
  EXPECT_EQ(get_line(p.fb, line, (int)sizeof line), 4);
  EXPECT_STREQ(line, "OK");
  p.close_peer();
  EXPECT_EQ(get_line(p.fb, line, (int)sizeof line), -1);
}

TEST(LineReaders, ReadLineDropsCarriageReturnsAndStopsAtMaximum)
{
  Pair p;
  static const char text[] = "AT\r\nOK\0rest\n0123456789\n";
  p.send(text, sizeof text - 1);
  char line[8];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(nread_linet(p.fb, line, 8, &d), 2);
  EXPECT_STREQ(line, "AT");
  EXPECT_EQ(nread_linet(p.fb, line, 8, &d), 2); // a NUL ends a line too
  EXPECT_STREQ(line, "OK");
  EXPECT_EQ(nread_linet(p.fb, line, 8, &d), 4);
  EXPECT_EQ(nread_linet(p.fb, line, 8, &d), 8); // full, no terminator
  EXPECT_EQ(std::string(line, 8), "01234567");
  d = in_tenths(2);
  EXPECT_EQ(nread_linet(p.fb, line, 8, &d), 2); // "89"
  EXPECT_EQ(nread_linet(p.fb, line, 8, &d), -1);
}

TEST(LineReaders, VbufReadlineOfExactly1024Characters)
{
  Pair p;
  std::string line(1024, 'q');
  p.send(line + "\nnext\n");
  vbuf_t v;
  vbuf_init0(&v);
  deadline_t d = in_tenths(10);
  EXPECT_EQ(vbuf_readline(&v, p.fb, &d), 1024);
  EXPECT_EQ(std::string(v.ptr, v.len), line);
  EXPECT_EQ(vbuf_readline(&v, p.fb, &d), 4);
  EXPECT_EQ(std::string(v.ptr, v.len), "next");
  std::string longer(3000, 'r');
  p.send(longer + "\n");
  EXPECT_EQ(vbuf_readline(&v, p.fb, &d), 3000);
  vbuf_freeptr(&v);
}

TEST(Xbwrite, LargeWriteOnNonBlockingSocketCompletes)
{
  Pair p;
  int small = 4096;
  setsockopt(p.fb->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fcntl(p.fb->fd, F_SETFL, fcntl(p.fb->fd, F_GETFL) | O_NONBLOCK); // as after a read
  const std::string data(2 * 1024 * 1024, 'w');
  std::string got;
  std::thread reader([&] {
    char buf[8192];
    while (got.size() < data.size()) {
      ssize_t r = read(p.peer, buf, sizeof buf);
      if (r <= 0)
        break;
      got.append(buf, (size_t)r);
    }
  });
  EXPECT_EQ(xbwrite(p.fb, data.data(), (int)data.size()), (int)data.size());
  reader.join();
  EXPECT_EQ(got.size(), data.size());
}

TEST(Xbwrite, StalledPeerEndsAtTheDeadlineWithTheCountWritten)
{
  Pair p;
  fcntl(p.fb->fd, F_SETFL, fcntl(p.fb->fd, F_GETFL) | O_NONBLOCK);
  const std::string data(4 * 1024 * 1024, 's');
  deadline_t d = in_tenths(3);
  int r = xbwritet(p.fb, data.data(), (int)data.size(), &d);
  EXPECT_GT(r, 0);
  EXPECT_LT(r, (int)data.size());
}

TEST(Xbwrite, ClosedPeerFailsWithoutSignal)
{
  Pair p;
  p.close_peer();
  EXPECT_EQ(xbwrite(p.fb, "x", 1), -1);
  EXPECT_EQ(xbwrite(nullptr, "x", 1), -1);
}

TEST(SendLine, EscapesPausesAndCarriageReturn)
{
  Pair p;
  EXPECT_EQ(send_line(p.fb, "AT\\065\\cX\\q\\\\\\n\x80Z"), 0);
  EXPECT_EQ(send_line(p.fb, "ATH\\d"), 0); // pauses 2 s, then the CR
  char buf[64];
  ssize_t r = recv(p.peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(r, 0);
  EXPECT_EQ(std::string(buf, (size_t)r), "ATAX\\\\\nZ\rATH\r");
}

TEST(IoPoll, ReadinessTimeOutAndHangUp)
{
  Pair p;
  EXPECT_EQ(io_poll(p.fb->fd, 0, 0, 100000), 0);
  EXPECT_EQ(io_poll(p.fb->fd, 1, 0, 0), 1);
  p.send("x");
  EXPECT_EQ(io_poll(p.fb->fd, 0, 1, 0), 1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  EXPECT_EQ(io_poll(fds[0], 0, 1, 0), -2); // hang-up, nothing to read
  close(fds[0]);
}

TEST(PipeIo, NreadAndNwrite)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(100000, 'p');
  std::thread writer([&] {
    EXPECT_EQ(nwrite(fds[1], data.data(), (int)data.size()), (int)data.size());
    close(fds[1]);
  });
  std::string got(data.size() + 10, '\0');
  EXPECT_EQ(nread(fds[0], got.data(), (int)data.size()), (int)data.size());
  writer.join();
  // End of stream: the bytes read so far.
  EXPECT_EQ(nread(fds[0], got.data(), 10), 0);
  close(fds[0]);
}

class HolderTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = fd_create();
    fd_fb_create(fd, sv[0]);
    mine = sv[0];
    peer = sv[1];
  }
  void TearDown() override
  {
    BUFF *fb = fd_fb_get_for_close(fd);
    fd_fb_release(fd, fb);
    fd_fb_release(fd, fb);
    fd_free(fd);
    if (peer >= 0)
      close(peer);
  }
  bool open_fd(int d) const { return fcntl(d, F_GETFD) != -1 || errno != EBADF; }

  FaxData *fd = nullptr;
  int mine = -1;
  int peer = -1;
};

TEST_F(HolderTest, AbortRefusesNewUsersAndLastReleaseCloses)
{
  BUFF *worker = fd_fb_get(fd);
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(fd->refcount, 2);
  fd_abort(fd);
  EXPECT_EQ(fd_fb_get(fd), nullptr);
  EXPECT_EQ(fd_write(fd, "x", 1), -2);
  BUFF *closer = fd_fb_get_for_close(fd);
  ASSERT_EQ(closer, worker);
  fd_fb_release(fd, closer); // the closer's own reference
  fd_fb_release(fd, closer); // the owner's
  EXPECT_TRUE(open_fd(mine)); // the worker still uses it
  fd_fb_release(fd, worker);
  EXPECT_FALSE(open_fd(mine));
  EXPECT_EQ(fd->fb, nullptr);
  EXPECT_EQ(fd_fb_get_for_close(fd), nullptr);
}

// An exchange held before the abort goes on through it (its answer is
// written), and the abort counts once the last hold ends.
TEST_F(HolderTest, HeldExchangeOutlivesAnAbort)
{
  fd_hold(fd);
  fd_hold(fd);
  fd_abort(fd);
  EXPECT_EQ(fd_aborted(fd), 1);
  EXPECT_EQ(fd_write(fd, "answer", -1), 0);
  char buf[16];
  ssize_t r = read(peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, (size_t)(r > 0 ? r : 0)), "answer");
  fd_unhold(fd);
  EXPECT_EQ(fd_write(fd, "x", 1), 0); // one hold left
  fd_unhold(fd);
  EXPECT_EQ(fd_fb_get(fd), nullptr);
  EXPECT_EQ(fd_write(fd, "x", 1), -2);
  fd_unhold(fd); // one too many does not turn into a hold
  EXPECT_EQ(fd_fb_get(fd), nullptr);
}

// The output is full while the peer leaves unread what filled it, and
// has room again once the peer reads. After a look that found room, the
// socket is looked at again once the holder has written a little more.
TEST_F(HolderTest, OutputIsFullUntilThePeerReads)
{
  EXPECT_EQ(fd_output_full(fd), 0);
  char block[4096] = {};
  while (send(mine, block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  // The last bytes go through the holder: room for them, none for more.
  ASSERT_EQ(recv(peer, block, sizeof block, 0), (ssize_t)sizeof block);
  ASSERT_EQ(fd_write(fd, block, FD_ROOM_RECHECK_BYTES), 0);
  EXPECT_EQ(fd_output_full(fd), 1);
  while (recv(peer, block, sizeof block, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(fd_output_full(fd), 0);
}

TEST_F(HolderTest, WriteAndReadThroughTheHolder)
{
  EXPECT_EQ(fd_write(fd, "hello\n", -1), 0);
  EXPECT_EQ(fd_write(fd, nullptr, 5), 0);
  vbuf_t *v = vbuf_createbuf(" world");
  EXPECT_EQ(fd_write_vbuf(fd, v), 0);
  char buf[32];
  ssize_t r = read(peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, (size_t)(r > 0 ? r : 0)), "hello\n world");

  ASSERT_EQ(write(peer, "+OK ready\r\nDATA12345tail", 24), 24);
  deadline_t d = in_tenths(10);
  char line[32];
  EXPECT_EQ(fd_read_line(fd, line, (int)sizeof line, &d), 9);
  EXPECT_STREQ(line, "+OK ready");
  EXPECT_EQ(fd_read_until(fd, v, 'A', -1, &d), 1); // up to the stop character
  EXPECT_STREQ(vbuf_tostring(v), "D");
  EXPECT_EQ(fd_read_until(fd, v, -1, 7, &d), 7); // block mode: exactly 7
  EXPECT_STREQ(vbuf_tostring(v), "TA12345");
  EXPECT_EQ(fd_read_until(fd, v, 'x', 3, &d), -1); // maximum reached, no stop
  vbuf_destroy(v);

  ASSERT_EQ(write(peer, "junk;keep", 9), 9);
  EXPECT_GE(fd_skip_until(fd, ';', &d), 0);
  v = vbuf_create(0, 0);
  d = in_tenths(2);
  EXPECT_EQ(fd_read_until(fd, v, -1, 4, &d), 4);
  EXPECT_STREQ(vbuf_tostring(v), "keep");
  vbuf_destroy(v);
}

TEST_F(HolderTest, IsClosedKeepsTheByteItReads)
{
  EXPECT_EQ(fb_is_closed(fd), 0); // nothing to read: not known closed
  ASSERT_EQ(write(peer, "Z", 1), 1);
  EXPECT_EQ(fb_is_closed(fd), 0);
  deadline_t d = in_tenths(10);
  vbuf_t *v = vbuf_create(0, 0);
  EXPECT_EQ(fd_read_until(fd, v, -1, 1, &d), 1);
  EXPECT_STREQ(vbuf_tostring(v), "Z");
  vbuf_destroy(v);
  close(peer);
  peer = -1;
  EXPECT_EQ(fb_is_closed(fd), 1);
}

// A peer that writes its last lines and half-closes: the close counts
// only once every line taken in has been read.
TEST_F(HolderTest, IsClosedOnlyOnceTheBufferIsRead)
{
  const std::string lines = "EHLO a\r\nMAIL FROM:<a@b>\r\nQUIT\r\n";
  ASSERT_EQ(write(peer, lines.data(), lines.size()), (ssize_t)lines.size());
  ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
  char line[64];
  deadline_t d = in_tenths(50);
  for (const char *want : {"EHLO a", "MAIL FROM:<a@b>", "QUIT"}) {
    EXPECT_EQ(fb_is_closed(fd), 0) << want;
    ASSERT_GT(fd_read_line(fd, line, (int)sizeof line, &d), 0);
    EXPECT_STREQ(line, want);
  }
  EXPECT_EQ(fb_is_closed(fd), 1);
  EXPECT_EQ(fd_read_line(fd, line, (int)sizeof line, &d), -2);
}

// A peer that sends several records in one write and closes: the reader
// takes the first record, the rest waits in the buffer. The connection is
// not over for the reader until it has taken them all.
TEST_F(HolderTest, IsClosedOnlyOnceTheBufferedBytesAreTaken)
{
  ASSERT_EQ(write(peer, "A;B;C;", 6), 6);
  close(peer);
  peer = -1;
  deadline_t d = in_tenths(10);
  vbuf_t *v = vbuf_create(0, 0);
  ASSERT_EQ(fd_read_until(fd, v, ';', -1, &d), 1); // one read takes all 6 bytes
  for (const char *want : {"B", "C"}) {
    EXPECT_EQ(fb_is_closed(fd), 0) << want;
    vbuf_init(v);
    ASSERT_EQ(fd_read_until(fd, v, ';', -1, &d), 1) << want;
    EXPECT_STREQ(vbuf_tostring(v), want);
  }
  EXPECT_EQ(fb_is_closed(fd), 1);
  vbuf_destroy(v);
}

// A TCP peer that answers and closes while our last bytes are still
// unread at its end resets the connection: what it sent before the reset
// is still read, and only then is the connection gone.
TEST(Xbreadt, DataBeforeAResetIsRead)
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &alen), 0);
  int mine = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(mine, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  int theirs = accept(listener, nullptr, nullptr);
  ASSERT_GE(theirs, 0);
  close(listener);
  ASSERT_EQ(write(mine, "unread", 6), 6);
  // Wait until our bytes are at their end, then answer and close unread.
  pollfd pf{theirs, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 10000), 1);
  ASSERT_EQ(write(theirs, "answer", 6), 6);
  close(theirs);
  pollfd mf{mine, POLLIN, 0};
  ASSERT_EQ(poll(&mf, 1, 10000), 1);
  for (int i = 0; i < 100 && (mf.revents & POLLERR) == 0; i++) { // the reset follows the data
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    poll(&mf, 1, 0);
  }
  ASSERT_NE(mf.revents & POLLERR, 0) << "no reset came";
  BUFF *fb = fb_create(mine);
  char buf[16];
  deadline_t d = in_tenths(10);
  EXPECT_EQ(xbreadt(fb, buf, 6, &d), 6);
  EXPECT_EQ(std::string(buf, 6), "answer");
  EXPECT_EQ(xbreadt(fb, buf, 1, &d), -2);
  xbclose(fb);
  fb_destroy(fb);
}

TEST(Holder, NoConnection)
{
  FaxData *fd = fd_create();
  EXPECT_EQ(fd_fb_get(fd), nullptr);
  EXPECT_EQ(fd_write(fd, "x", 1), -2);
  EXPECT_EQ(fd_read_line(fd, nullptr, 0, nullptr), -2);
  EXPECT_EQ(fd_read_until(fd, nullptr, '\n', -1, nullptr), -2);
  EXPECT_EQ(fb_is_closed(fd), 0);
  EXPECT_EQ(fd_input_waiting(fd), 0);
  EXPECT_EQ(fd_output_full(fd), 0);
  EXPECT_EQ(fd_ssl_new(fd, nullptr, 1, "h", nullptr, nullptr, nullptr), 0);
  fd_fb_release(fd, nullptr);
  fd_free(fd);
  fd_free(nullptr);
}

} // namespace
