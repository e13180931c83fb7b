/*
 * yrpio.cpp - frames of the own protocol and the client calls built on
 * them; linked into the server and the tools alike.
 *
 * A frame is built in one buffer and written with one write. Reading takes
 * the control bytes one at a time and the option lines through the
 * connection's line reader, all under the caller's deadline: a frame that
 * is not complete when the deadline passes is lost as a whole (-1), and a
 * stream that is not at a frame boundary gives -2, which the codec never
 * tries to resynchronise. Secret values (PASSWORD and the like) never reach
 * a debug line in the clear.
 */
#include "yrpio.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "tcp.h"
#include "xstring.h"
#include "xlog.h"

namespace {

constexpr int kInitialRoom = 4096;
constexpr int kLinePiece = 1024;
constexpr char kMasked[] = "***";
/* What a parsed option line takes besides its text, counted against a
 * bounded frame so that many short lines are bounded as well. */
constexpr long kOptionCost = 64;

bool is_hex_key(int key)
{
  return key == YRP_KEY_UDH || key == YRP_KEY_MESSAGE || key == YRP_KEY_ORIGINAL_UDH;
}

/* The key at the start of a line: its value, or -1 when the line does not
 * start with a non-negative number that fits an int. */
int leading_key(const char *line, int len, int *digits_end)
{
  int i = 0;
  bool negative = false;
  if (i < len && (line[i] == '+' || line[i] == '-')) {
    negative = line[i] == '-';
    i++;
  }
  int start = i;
  long value = 0;
  while (i < len && line[i] >= '0' && line[i] <= '9') {
    value = value * 10 + (line[i] - '0');
    if (value > INT_MAX)
      return -1;
    i++;
  }
  if (i == start || (negative && value != 0))
    return -1;
  *digits_end = i;
  return (int)value;
}

/* Parses one line of len bytes; see yrp_parse_line. */
int parse_line(const char *line, int len, yrp_oh_t *oh)
{
  int end = 0;
  int key = leading_key(line, len, &end);
  if (key < 0)
    return -1;
  const char *colon = static_cast<const char *>(memchr(line, ':', (size_t)len));
  if (colon == nullptr || key == 0)
    return 0;
  int vlen = len - (int)(colon - line) - 1;
  yrp_option_add2(oh, key, colon + 1, vlen);
  return 0;
}

/* The line as a debug line shows it: the value of a secret key masked. */
void loggable_line(const char *line, int len, vbuf_t *out)
{
  int end = 0;
  int key = leading_key(line, len, &end);
  const char *colon = static_cast<const char *>(memchr(line, ':', (size_t)len));
  if (key > 0 && colon != nullptr && yrp_is_secret_key(key)) {
    vbuf_append2(out, line, (int)(colon - line) + 1);
    vbuf_append(out, kMasked);
    return;
  }
  vbuf_append2(out, line, len);
}

/* The rest of an option line whose first byte was already read; the line
 * reader drops carriage returns and collects long lines in pieces. The
 * line's length, or a negative read result. */
int read_line_rest(BUFF *fb, char first, vbuf_t *line, const deadline_t *deadline, long *budget)
{
  vbuf_init(line);
  if (first == '\n' || first == '\0')
    return 0;
  if (first != '\r')
    vbuf_appendbyte(line, (unsigned char)first);
  char piece[kLinePiece];
  for (;;) {
    int r = nread_linet(fb, piece, (int)sizeof piece, deadline);
    if (r < 0)
      return r;
    if (budget != nullptr && (*budget -= r + 1) < 0)
      return -3;
    vbuf_append2(line, piece, r);
    if (r < (int)sizeof piece)
      break;
  }
  return (int)vbuf_length(line);
}

/* Reads the four bytes behind 0x02 and parses the operation: 0, or -1
 * when they did not all arrive. */
int read_operation_field(BUFF *fb, int *operation, const deadline_t *deadline)
{
  char field[5] = {};
  int got = 0;
  while (got < 4) {
    int r = xbreadt(fb, field + got, 4 - got, deadline);
    if (r < 0)
      return r == -2 && got == 0 ? -2 : -1;
    if (r == 0)
      return -1;
    got += r;
  }
  // Parsed as a decimal number: leading blanks and a sign are accepted, the
  // first non-digit ends it, and the fourth byte is not looked at.
  field[3] = '\0';
  *operation = atoi(field);
  // A negative number would read as a failure of the read itself.
  if (*operation < 0) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: negative operation %d\n", __func__, *operation);
    return -2;
  }
  xlog(XF_GENERAL + XL_DEBUG, "%s: got operation %d (%s)\n", __func__, *operation, yrp_opname(*operation));
  return 0;
}

/* Waits for the start byte: 0 at 0x02, or a negative result. */
int read_start(BUFF *fb, const deadline_t *deadline)
{
  xlog(XF_GENERAL + XL_DEBUG, "%s: Waiting for data on fb at %p with fd %d\n", __func__, static_cast<void *>(fb),
       fb != nullptr ? fb->fd : -1);
  unsigned char b = 0;
  int r = xbreadt(fb, &b, 1, deadline);
  if (r < 0) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: xbreadt returned %d, returning that\n", __func__, r);
    return r;
  }
  if (r == 0)
    return -1;
  if (b != YRP_STX) {
    xlog(XF_GENERAL + XL_DEBUG, "%s: first byte is 0x%02x, expected 0x%02x\n", __func__, b, YRP_STX);
    return -2;
  }
  return 0;
}

/* Option lines up to 0x03 into oh, at most max_bytes of them (0: any);
 * as yrp_read_data, and -3 when the frame grows past max_bytes. */
int read_data(BUFF *fb, yrp_oh_t *oh, const deadline_t *deadline, long max_bytes)
{
  vbuf_t line;
  vbuf_init3(&line, 128, 0);
  long budget = max_bytes;
  long *left = max_bytes > 0 ? &budget : nullptr;
  int rc = -1;
  for (;;) {
    char b = 0;
    int r = xbreadt(fb, &b, 1, deadline);
    if (r <= 0)
      break;
    if (b == YRP_ETX) {
      rc = 0;
      break;
    }
    r = read_line_rest(fb, b, &line, deadline, left);
    if (r < 0) {
      if (r == -3)
        rc = -3;
      break;
    }
    if (r == 0)
      continue; // an empty line, such as the LF of a CR LF header
    // Each option line costs an option record besides its bytes.
    if (left != nullptr && (*left -= kOptionCost) < 0) {
      rc = -3;
      break;
    }
    const char *text = vbuf_notnull(&line);
    if (xloglevel >= XL_DEBUG2) {
      vbuf_t shown;
      vbuf_init0(&shown);
      loggable_line(text, r, &shown);
      xlog(XF_GENERAL + XL_DEBUG2, "%s: read `%s'\n", "yrp_read_data", vbuf_notnull(&shown));
      vbuf_freeptr(&shown);
    }
    if (parse_line(text, r, oh) != 0) {
      vbuf_t shown;
      vbuf_init0(&shown);
      loggable_line(text, r, &shown);
      xlog(XF_GENERAL + XL_WARNING, "%s: read unparsable data: %s\n", "yrp_read_data", vbuf_notnull(&shown));
      vbuf_freeptr(&shown);
      rc = -2;
      break;
    }
  }
  vbuf_freeptr(&line);
  return rc;
}

/* Header field and data of a frame whose 0x02 was read. */
int read_rest(BUFF *fb, yrp_oh_t *oh, const deadline_t *deadline, long max_bytes = 0)
{
  int operation = 0;
  int rc = read_operation_field(fb, &operation, deadline);
  if (rc != 0)
    return rc;
  rc = read_data(fb, oh, deadline, max_bytes);
  return rc != 0 ? rc : operation;
}

} // namespace

extern "C" {

void yrp_encode(int operation, const yrp_oh_t *oh, vbuf_t *buf)
{
  if (buf == nullptr)
    return;
  vbuf_appendbyte(buf, YRP_STX);
  vbuf_appendint0(buf, operation, 3);
  vbuf_appendbyte(buf, '\n');
  for (int i = 0; oh != nullptr && i < oh->noptions; i++) {
    const yrp_option_t *o = oh->options[i];
    if (o == nullptr || o->key <= 0 || yrp_option_isdeleted(o))
      continue;
    vbuf_appendint0(buf, o->key, 3);
    vbuf_appendbyte(buf, ':');
    const char *text = vbuf_tostring(&o->vbuf);
    int len = (int)vbuf_length(&o->vbuf);
    if (is_hex_key(o->key))
      vbuf_appendhex2(buf, text, len);
    else
      vbuf_append2(buf, text, len);
    vbuf_appendbyte(buf, '\n');
  }
  vbuf_appendbyte(buf, YRP_ETX);
}

int yrp_send_operation(BUFF *fb, int operation, const yrp_oh_t *oh)
{
  vbuf_t frame;
  vbuf_init3(&frame, kInitialRoom, 0);
  yrp_encode(operation, oh, &frame);
  int want = (int)vbuf_length(&frame);
  int rc = fb != nullptr ? xbwrite(fb, vbuf_tostring(&frame), want) : -1;
  vbuf_freeptr(&frame);
  if (rc != want) {
    xlog(XF_GENERAL + XL_DEBUG2, "%s: xbwrite returned %d expected %d\n", __func__, rc, want);
    return -1;
  }
  return 0;
}

int yrp_read_header(BUFF *fb, int *operation, const deadline_t *deadline)
{
  int rc = read_start(fb, deadline);
  if (rc != 0)
    return rc;
  int op = 0;
  rc = read_operation_field(fb, &op, deadline);
  if (rc == 0 && operation != nullptr)
    *operation = op;
  return rc;
}

int yrp_read_data(BUFF *fb, yrp_oh_t *oh, const deadline_t *deadline)
{
  return read_data(fb, oh, deadline, 0);
}

int yrp_parse_line(const char *line, yrp_oh_t *oh)
{
  if (line == nullptr)
    return -1;
  return parse_line(line, (int)strlen(line), oh);
}

int yrp_read_operation_with_deadline(BUFF *fb, yrp_oh_t *oh, const deadline_t *deadline)
{
  int rc = read_start(fb, deadline);
  return rc != 0 ? rc : read_rest(fb, oh, deadline);
}

int yrp_read_operation(BUFF *fb, yrp_oh_t *oh)
{
  deadline_t deadline;
  deadline_init(YRP_FRAME_TIMEOUT, &deadline);
  return yrp_read_operation_with_deadline(fb, oh, &deadline);
}

int yrp_read_operation_polled(BUFF *fb, yrp_oh_t *oh, const deadline_t *first_byte, int frame_tenths)
{
  return yrp_read_operation_bounded(fb, oh, first_byte, frame_tenths, 0);
}

int yrp_read_operation_bounded(BUFF *fb, yrp_oh_t *oh, const deadline_t *first_byte, int frame_tenths,
                               long max_bytes)
{
  int rc = read_start(fb, first_byte);
  if (rc != 0)
    return rc;
  deadline_t frame;
  deadline_init(frame_tenths, &frame);
  return read_rest(fb, oh, &frame, max_bytes);
}

int yrp_process_chunk(const char *frame, int len, yrp_oh_t *oh)
{
  if (frame == nullptr || len <= 4)
    return 0;
  int before = oh != nullptr ? oh->noptions : 0;
  int pos = 4; // the three digits and the byte behind them
  while (pos < len) {
    const char *start = frame + pos;
    const void *nl = memchr(start, '\n', (size_t)(len - pos));
    const void *etx = memchr(start, YRP_ETX, (size_t)(len - pos));
    // A 0x03 before the next line end ends the frame; bytes after the last
    // line end are not parsed.
    if (etx != nullptr && (nl == nullptr || etx < nl))
      break;
    if (nl == nullptr)
      break;
    int linelen = (int)(static_cast<const char *>(nl) - start);
    if (linelen > 0 && parse_line(start, linelen, oh) != 0)
      break;
    pos += linelen + 1;
  }
  return oh != nullptr ? oh->noptions - before : 0;
}

BUFF *yrp_connect(const char *host, int port)
{
  vbuf_t h, p;
  vbuf_init0(&h);
  vbuf_init0(&p);
  vbuf_append(&h, host);
  vbuf_appendint(&p, port);
  int fd = tcp_make_connection(&h, &p);
  vbuf_freeptr(&h);
  vbuf_freeptr(&p);
  if (fd <= 0)
    return nullptr;
  return fb_create(fd);
}

void yrp_close(BUFF *fb)
{
  if (fb == nullptr)
    return;
  xbclose(fb);
  fb_destroy(fb);
}

int yrp_logon(BUFF *fb, const char *username, const char *password)
{
  yrp_oh_t oh;
  yrp_oh_init(&oh, 2);
  yrp_option_add(&oh, YRP_KEY_USERNAME, username != nullptr ? username : "");
  yrp_option_add(&oh, YRP_KEY_PASSWORD, password != nullptr ? password : "");
  int rc = yrp_send_operation(fb, YRP_OP_LOGON, &oh);
  yrp_oh_destroy(&oh);
  return rc;
}

int yrp_logoff(BUFF *fb)
{
  return yrp_send_operation(fb, YRP_OP_LOGOFF, nullptr);
}

int yrp_read_response(BUFF *fb)
{
  yrp_oh_t oh;
  yrp_oh_init(&oh, 10);
  int rc = yrp_read_operation(fb, &oh);
  if (rc >= 0)
    rc = yrp_option_get0(&oh, YRP_KEY_RETCODE) != nullptr ? yrp_oh_getint(&oh, YRP_KEY_RETCODE, -1) : -1;
  else
    rc = -1;
  yrp_oh_destroy(&oh);
  return rc;
}

} // extern "C"
