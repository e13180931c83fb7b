/*
 * modemline.cpp - a modem on a serial line: lock, open and reset, dial,
 * answer, hang up, and the reading of result codes.
 *
 * Results are read byte by byte from the instance's buffered connection,
 * so that whatever follows a result (the peer's first bytes after
 * CONNECT) stays buffered for the protocol. Every read is bounded: a
 * result text is gathered into MODEM_TEXT_MAX bytes, the stored text into
 * 255 and a fax identification into 63; a longer line is cut and the rest
 * of it dropped up to its end, so a peer cannot overrun a buffer.
 *
 * Long waits (dial, answer, text wait) read in slices of at most a second
 * and ask their stop predicate between slices, so an instance that must
 * end never sits out the whole time-out.
 *
 * The line is the engine's transport for a connector whose ADDRESS is a
 * serial device, whatever its protocol (as the socket is for the others),
 * so it lives with the engine; a driver reads and writes it through the
 * instance's connection like a socket.
 *
 * A pseudo-terminal stands in for a serial device in tests: it refuses
 * the DTR ioctls and some settings, which are logged and tolerated.
 */
#include "registry/registry.h"
#include "modemline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "connector_services.h"
#include "connector_driver.h"
#include "scoped.h"
#include "xlog.h"

namespace {

constexpr char kDefaultInit[] = "AT&F&C1&D2Q0E0";
constexpr int kDefaultBps = 9600;
constexpr int kDialTimeout = 600;   // tenths
constexpr int kAnswerTimeout = 300; // tenths

std::atomic<int> dial_timeout{kDialTimeout};
std::atomic<int> answer_timeout{kAnswerTimeout};

constexpr unsigned char XON = 0x11;
constexpr unsigned char XOFF = 0x13;
constexpr unsigned char DLE = 0x10;

enum class ReadState { FirstTime, Dtmf, Verbose, Numeric };

// A stop request of the instance or of its connector ends a dial or an
// answer early.
int stop_requested(void *arg)
{
  auto *cc = static_cast<connectorchild_t *>(arg);
  if (cc == nullptr)
    return 0;
  return (cc_getflags(cc) & CCF_TERMINATE) != 0 ||
         (cc->connector != nullptr && (connector_getflags(cc->connector, 1) & CONNF2_GONE) != 0);
}

// Where bytes come from: first the caller's pre-read bytes, then the line,
// each line read bounded by the overall deadline and by one second so that
// the stop predicate is asked in between.
struct Source {
  BUFF *fb;
  const char *bytes;
  int count;
  const deadline_t *deadline;
  quz_func_stop_t stop;
  void *stoparg;

  // 1 with *c set, 0 on time-out or stop, -1 when the line failed.
  int next(unsigned char *c)
  {
    if (count > 0) {
      *c = (unsigned char)*bytes++;
      count--;
      return 1;
    }
    for (;;) {
      if (stop != nullptr && stop(stoparg))
        return 0;
      struct timeval left;
      if (deadline != nullptr && deadline_remains(deadline, &left) != 0)
        return 0;
      deadline_t slice;
      if (deadline == nullptr || left.tv_sec >= 1)
        deadline_init(10, &slice);
      else
        deadline_init_usecs(0, (int)left.tv_usec, &slice);
      int r = xbreadt(fb, c, 1, &slice);
      if (r == 1)
        return 1;
      if (r == -2)
        return -1;
    }
  }

  // The next byte when one is at hand (given, buffered, or arriving within
  // a tenth of a second), without waiting out the caller's deadline.
  bool peek_lf()
  {
    if (count > 0) {
      if (*bytes != '\n')
        return false;
      bytes++;
      count--;
      return true;
    }
    if (fb->n - fb->rinx <= 0 && (fb->fd < 0 || io_poll(fb->fd, 0, 0, 100000) != 1))
      return false;
    unsigned char c;
    deadline_t now;
    deadline_init(1, &now);
    if (xbreadt(fb, &c, 1, &now) != 1)
      return false;
    if (c == '\n')
      return true;
    // Not the LF of a CR LF pair: put it back for the next read. The byte
    // is still in the read buffer, unless it was the only one there.
    if (fb->rinx > 0) {
      fb->rinx--;
    } else {
      fb->rbuf[0] = (char)c;
      fb->n = 1;
      fb->rinx = 0;
    }
    return false;
  }
};

void copy_cut(char *dst, size_t size, const char *src, size_t len)
{
  len = std::min(len, size - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
}

// Reads one result; 0 once a read has ended, -1 on a failed or timed-out
// read or a DTMF shielded code.
int read_result(FaxData *fd, const char *bytes, int count, const deadline_t *deadline, quz_func_stop_t stop,
                void *stoparg)
{
  if (fd == nullptr)
    return -1;
  fd->message = MODEM_NONE;
  fd->msgtxt[0] = '\0';
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -1;
  Source src{fb, bytes, count > 0 ? count : 0, deadline, stop, stoparg};
  char text[MODEM_TEXT_MAX];
  size_t len = 0;
  size_t dropped = 0;
  ReadState state = ReadState::FirstTime;
  int rc = -1;
  for (;;) {
    unsigned char c;
    if (src.next(&c) != 1) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: read timeout\n", "mread_message_buf");
      break;
    }
    if (state == ReadState::FirstTime) {
      if (c == '\r' || c == '\n')
        continue;
      if (c == XON) {
        fd->message = MODEM_XON;
        xlog(XF_GENERAL + XL_DEBUG2, "%s: Got XON\n", "mread_message_buf");
        rc = 0;
        break;
      }
      if (c == DLE) {
        state = ReadState::Dtmf;
        continue;
      }
      if (c >= '0' && c <= '9') {
        fd->message = c - '0';
        state = ReadState::Numeric;
        continue;
      }
      text[len++] = (char)c;
      state = ReadState::Verbose;
      continue;
    }
    if (state == ReadState::Dtmf) {
      xlog(XF_GENERAL + XL_WARNING, "%s: This should never happen!\n", "mread_message_buf");
      break;
    }
    if (state == ReadState::Numeric) {
      if (c == '\r' || c == '\n') {
        xlog(XF_GENERAL + XL_DEBUG, "%s: Numeric message=%d\n", "mread_message_buf", fd->message);
        rc = 0;
        break;
      }
      continue;
    }
    // Verbose: printable bytes make the text; anything else ends it.
    if (c != '\r' && c != '\n' && isprint(c)) {
      if (len < sizeof text - 1)
        text[len++] = (char)c;
      else
        dropped++;
      continue;
    }
    if (c == '\r')
      src.peek_lf();
    if (dropped > 0)
      xlog(XF_GENERAL + XL_WARNING, "%s: result line too long, %zu bytes dropped\n", "mread_message_buf", dropped);
    text[len] = '\0';
    copy_cut(fd->msgtxt, sizeof fd->msgtxt, text, len);
    msg_parse(fd, text);
    rc = 0;
    break;
  }
  fd_fb_release(fd, fb);
  return rc;
}

bool starts_with(const char *text, const char *prefix)
{
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The quoted identification of a "+FTI:"/"+FTSI:" line, left-justified and
// cut to the field.
void take_remote_id(FaxData *fd, const char *rest)
{
  while (*rest == ' ')
    rest++;
  if (*rest != '"')
    return;
  rest++;
  const char *end = strchr(rest, '"');
  size_t len = end != nullptr ? (size_t)(end - rest) : strlen(rest);
  while (len > 0 && *rest == ' ') {
    rest++;
    len--;
  }
  copy_cut(fd->remote_id, sizeof fd->remote_id, rest, len);
}

// Whether the init string turns automatic answering on ("S0=n", n > 0).
bool autoanswer(const char *init)
{
  for (const char *p = init; p != nullptr && *p != '\0'; p++) {
    if ((p[0] == 'S' || p[0] == 's') && p[1] == '0' && p[2] == '=') {
      int n = atoi(p + 3);
      if (n > 0)
        return true;
    }
  }
  return false;
}

int send_command(FaxData *fd, const char *text)
{
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -1;
  int rc = send_line(fb, text);
  fd_fb_release(fd, fb);
  return rc;
}

int read_for(FaxData *fd, int tenths)
{
  deadline_t d;
  deadline_init(tenths, &d);
  return mread_message(fd, &d);
}

} // namespace

void modem_set_timeouts(int dial, int answer)
{
  dial_timeout = dial > 0 ? dial : kDialTimeout;
  answer_timeout = answer > 0 ? answer : kAnswerTimeout;
}

void modem_set_line(connectorchild_t *cc)
{
  if (cc == nullptr || cc->FD == nullptr || cc->FD->line != nullptr)
    return;
  const char *modem = cc->connector != nullptr && cc->connector->modem != nullptr ? cc->connector->modem : "";
  std::string line = std::string("/dev/") + modem;
  cc->FD->line = xstrdup(line.c_str());
}

int modem_number_ok(const char *text)
{
  if (text == nullptr || *text == '\0')
    return 0;
  for (const char *p = text; *p != '\0'; p++)
    if (strchr("0123456789*#+,WwPpTt!@ABCDabcd", *p) == nullptr)
      return 0;
  return 1;
}

int mread_message_buf(FaxData *fd, const char *bytes, int count, const deadline_t *deadline)
{
  return read_result(fd, bytes, count, deadline, nullptr, nullptr);
}

int mread_message(FaxData *fd, const deadline_t *deadline)
{
  return read_result(fd, nullptr, 0, deadline, nullptr, nullptr);
}

void msg_parse(FaxData *fd, const char *text)
{
  if (fd == nullptr || text == nullptr)
    return;
  size_t len = strlen(text);
  xlog(XF_GENERAL + XL_DEBUG, "msg_parse: <%s> len=%zu\n", text, len);
  fd->message = MODEM_NONE;
  if (len == 1) {
    unsigned char c = (unsigned char)text[0];
    fd->message = c == XON ? MODEM_XON : c == XOFF ? MODEM_XOFF : MODEM_NONE;
    return;
  }
  static const struct {
    const char *text;
    bool prefix;
    int code;
  } table[] = {
      {"OK", false, MODEM_OK},
      {"RING", false, MODEM_RING},
      {"NO CARRIER", false, MODEM_NO_CARRIER},
      {"ERROR", false, MODEM_ERROR},
      {"CONNECT", true, MODEM_CONNECT},
      {"VCON", false, MODEM_CONNECT},
      {"NO DIAL TONE", false, MODEM_NO_DIALTONE},
      {"NO DIALTONE", false, MODEM_NO_DIALTONE},
      {"BUSY", false, MODEM_BUSY},
      {"NO ANSWER", false, MODEM_NO_ANSWER},
      {"+FCO", true, MODEM_CONNECT},
      {"CED", false, MODEM_CED},
  };
  for (const auto &t : table) {
    if (t.prefix ? starts_with(text, t.text) : strcmp(text, t.text) == 0) {
      fd->message = t.code;
      return;
    }
  }
  if (starts_with(text, "+FTI:"))
    take_remote_id(fd, text + 5);
  else if (starts_with(text, "+FTSI:"))
    take_remote_id(fd, text + 6);
}

int mwait_for_message_stop(FaxData *fd, const char *text, const deadline_t *deadline, quz_func_stop_t stop,
                           void *stoparg)
{
  if (fd == nullptr || text == nullptr)
    return -1;
  BUFF *fb = fd_fb_get(fd);
  if (fb == nullptr)
    return -1;
  // The last strlen(text) bytes seen are compared with the text, so a
  // match that starts inside a partial one ("aab" in "aaab") is found.
  const std::string want(text);
  std::string seen;
  Source src{fb, nullptr, 0, deadline, stop, stoparg};
  int rc = want.empty() ? 0 : -1;
  while (rc != 0) {
    unsigned char c;
    if (src.next(&c) != 1)
      break;
    seen.push_back((char)c);
    if (seen.size() > want.size())
      seen.erase(0, 1);
    if (seen == want) {
      xlog(XF_GENERAL + XL_DEBUG, "%s: Got `%s'\n", "mwait_for_message", text);
      rc = 0;
    }
  }
  fd_fb_release(fd, fb);
  return rc;
}

int mwait_for_message(FaxData *fd, const char *text, const deadline_t *deadline)
{
  return mwait_for_message_stop(fd, text, deadline, nullptr, nullptr);
}

int modem_open(connectorchild_t *cc)
{
  FaxData *fd = cc->FD;
  connector_t *c = cc->connector;
  modem_set_line(cc);
  const char *line = fd->line;
  CCLOG(cc, XL_DEBUG, "line=%s", line);
  // A line still open in the holder is ours: close it first, so that the
  // lock check below does not count our own lock.
  if (BUFF *open = fd_fb_get_for_close(fd)) {
    fd_fb_release(fd, open);
    modem_disconnect(cc, 0);
  }
  if (is_locked(line) == 1) {
    CCLOG(cc, XL_ERROR, "device %s already locked", line);
    return -1;
  }
  if (create_lock(line) != 0) {
    CCLOG(cc, XL_ERROR, "could not lock %s", line);
    return -1;
  }
  int dev = open(line, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (dev < 0) {
    int err = errno;
    CCLOG(cc, XL_ERROR, "can't open %s errno=%d", line, err);
    remove_lock(line);
    return -1;
  }
  fd->baud = c->modem_bps > 0 && get_speed(c->modem_bps) != -1 ? c->modem_bps : kDefaultBps;
  fd->databits = 8;
  fd->parity = 'N';
  fd_fb_create(fd, dev);
  // A pseudo-terminal takes most settings; what a line refuses is logged
  // and the modem dialogue tried anyway.
  if (set_termio(dev, fd) != 0)
    CCLOG(cc, XL_DEBUG, "line settings refused on %s, errno=%d", line, errno);
  if (set_flow(dev, 3) != 0)
    CCLOG(cc, XL_DEBUG, "flow control refused on %s, errno=%d", line, errno);

  send_command(fd, "AT");
  if (read_for(fd, 30) != 0 || fd->message != MODEM_OK)
    read_for(fd, 10);
  const char *init = c->initstring != nullptr && *c->initstring != '\0' ? c->initstring : kDefaultInit;
  send_command(fd, init);
  if (read_for(fd, 30) == 0) {
    if (fd->message == MODEM_ERROR) {
      CCLOG(cc, XL_ERROR, "Modem init failed");
      return -1;
    }
    if (fd->message == MODEM_OK)
      return 0;
  }
  read_for(fd, 10);
  return 0;
}

void modem_connect(connectorchild_t *cc, const char *phone)
{
  FaxData *fd = cc->FD;
  CLOG(cc->connector, XL_DEBUG, "enter");
  // The number goes into an AT command line: anything but dial characters
  // (a ';' or a line end) could carry further commands to the modem.
  if (!modem_number_ok(phone)) {
    CCLOG(cc, XL_ERROR, "invalid number `%s', not dialling", phone != nullptr ? phone : "");
    fd->message = MODEM_NONE;
    return;
  }
  if (modem_open(cc) != 0) {
    if (fd->message == MODEM_CONNECT)
      fd->message = MODEM_NONE;
    return;
  }
  std::string command = std::string("ATDT") + phone;
  send_command(fd, command.c_str());
  int last = MODEM_OK;
  fd->message = MODEM_OK;
  deadline_t d;
  deadline_init(dial_timeout, &d);
  while (last != MODEM_CONNECT) {
    if (read_result(fd, nullptr, 0, &d, stop_requested, cc) != 0)
      break;
    last = fd->message;
    CLOG(cc->connector, XL_DEBUG, "message=%d", last);
    if (last == MODEM_NO_CARRIER || last == MODEM_BUSY || last == MODEM_NO_ANSWER || stop_requested(cc))
      break;
  }
  // A failed read leaves the code of the last result that did come.
  fd->message = last;
  CLOG(cc->connector, XL_DEBUG, "return %d", last);
}

int modem_answer(connectorchild_t *cc)
{
  FaxData *fd = cc->FD;
  xlog_cb(connectorchild_logcheck, cc, connectorchild_rotation(cc), XF_GENERAL + XL_DEBUG, "%s:\n", __func__);
  // A modem set to answer by itself (S0 in the init string) picks up
  // after its rings; otherwise the first RING is answered with ATA. Only
  // one ATA: a command sent while the modem is connecting aborts it.
  const char *init = cc->connector != nullptr ? cc->connector->initstring : nullptr;
  bool answers_itself = autoanswer(init);
  bool asked = false;
  fd->message = MODEM_NONE;
  deadline_t d;
  deadline_init(answer_timeout, &d);
  while (fd->message == MODEM_NONE && !stop_requested(cc)) {
    if (read_result(fd, nullptr, 0, &d, stop_requested, cc) != 0)
      break;
    if (fd->message == MODEM_RING) {
      if (!answers_itself && !asked) {
        send_command(fd, "ATA");
        asked = true;
      }
      fd->message = MODEM_NONE;
    }
  }
  return fd->message == MODEM_CONNECT ? 0 : -1;
}

int modem_disconnect(connectorchild_t *cc, int keepopen)
{
  FaxData *fd = cc->FD;
  CLOG(cc->connector, XL_DEBUG, "keepopen %d", keepopen);
  BUFF *fb = fd_fb_get_for_close(fd);
  if (fb == nullptr)
    return 0;
  if (!fb_isvalid(fb)) {
    fd_fb_release(fd, fb);
    return 0;
  }
  if (toggle_dtr(fb->fd) != 0)
    CCLOG(cc, XL_DEBUG, "DTR not dropped on %s, errno=%d", fd->line != nullptr ? fd->line : "", errno);
  if (keepopen) {
    fd_fb_release(fd, fb);
    read_for(fd, 20);
    return 0;
  }
  // This call's reference, then the connection's own; the device closes
  // with the last reference (a reader may still hold one for a moment).
  fd_fb_release(fd, fb);
  fd_fb_release(fd, fb);
  if (fd->line != nullptr)
    remove_lock(fd->line);
  return 0;
}
