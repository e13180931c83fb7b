/*
 * dialogs.cpp - the four protocol dialogs of quzsink.
 *
 * Each dialog reads requests from its connection and queues its answers
 * through writer_push (never writing itself): responses as MSG_NORMAL
 * (delayed and maybe dropped), logins and SMTP replies at once, reports
 * and SAT replies with their own delays. Every length taken from the peer
 * is bounded before anything is read or allocated for it, and the word
 * "exit" stops the program only when the peer is on this host.
 */
#include "quzsink.h"

#include "xssl.h"
#include "xstring.h"
#include "xtime.h"

#include <strings.h>
#include <sys/time.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays the message centre's side of SMTP, SMPP, UCP and CIMD2 towards a connecting client.
// sink_dialog_by_name picks the function that then serves one connection, a request per loop pass,
// until the client leaves, a read fails or the program is asked to stop. A pass reads a whole
// request, updates the session's start, stop and nmails in sink_t, builds the bytes with the
// helpers of its protocol and pushes the answer before a delivery report or SAT reply that follows
// from it. Apart from wait_stx, which UCP and CIMD2 share to find the next frame, the helpers do
// not read from the connection.
constexpr char STX = 0x02;
constexpr char ETX = 0x03;
// Larger SMPP bodies and CIMD2 packets are refused (the session ends):
// no message centre operation comes near this, and nothing read from a
// peer may decide alone how much memory is taken.
constexpr int kMaxBody = 65536;

// Compares only the first strlen(word) characters, so "MAIL FROM:<a>" matches "mail from". A line
// shorter than the word does not match, because the comparison stops at its terminating NUL.
bool starts_ci(const std::string &line, const char *word)
{
  return strncasecmp(line.c_str(), word, strlen(word)) == 0;
}

// Fills the caller's own struct through localtime_r, so no static buffer is shared between
// sessions running at the same time.
void now_tm(struct tm *tm)
{
  time_t now = xgetsecs2("now_tm");
  localtime_r(&now, tm);
}

// Passes the length along with the data, since SMPP PDUs contain NUL bytes and cannot be treated
// as C strings.
void push(sink_t *c, msgtype_t type, const std::string &bytes)
{
  writer_push(c, type, bytes.data(), static_cast<int>(bytes.size()));
}

// Waits (one deadline of 5 s) for STX; the letters of "exit" arriving in
// order meanwhile stop the program when the peer may. true at STX.
bool wait_stx(sink_t *c)
{
  deadline_t dl;
  // Deadlines count tenths of a second, so 50 is 5 s. It is set once, before the loop, so stray
  // bytes do not extend the wait.
  deadline_init(50, &dl);
  static const char word[] = "exit";
  size_t matched = 0;
  for (;;) {
    char b;
    if (xbreadt(c->fb, &b, 1, &dl) != 1)
      return false;
    if (b == STX)
      return true;
    // matched moves on only when the expected letter arrives, and other bytes in between do not
    // reset it. At 4 it must either return or go back to 0, so that word[matched] stays on a
    // letter of the word.
    if (b == word[matched] && ++matched == 4) {
      if (c->exit_allowed) {
        sink_request_exit();
        return false;
      }
      matched = 0;
    }
  }
}

/* ---- SMTP ---- */

enum smtpstate_t { SMTP_INIT = 0, SMTP_SEENHELO, SMTP_SEENFROM, SMTP_SEENTO, SMTP_SEENDATA, SMTP_SEENDOT };

/* ---- SMPP ---- */

struct smpp_header_t {
  // Length of the body alone: a PDU whose length field says 50 has a datalen of 34.
  int datalen;
  unsigned command_id;
  int command_status;
  // The client's sequence number, copied unchanged into the answer so that the client can pair the
  // two.
  int trn;
};

// Moves to SMPP_BIND at the first bind and never back. Only in SMPP_BIND are messages counted,
// given an id and considered for reports.
enum smppstate_t { SMPP_INIT = 0, SMPP_BIND };

// Reads big-endian. The casts come before the shifts because a byte promotes to int, where
// shifting a value of 0x80 or more by 24 would not fit.
uint32_t get32(const unsigned char *p)
{
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Big-endian as well: 0x103 is appended as 00 00 01 03.
void put32(std::string &out, uint32_t v)
{
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put16(std::string &out, unsigned v)
{
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Writes the terminator too, so an empty string still takes one byte.
void put_cstring(std::string &out, const std::string &s)
{
  out += s;
  out += '\0';
}

// The fields of a request that reports and SAT replies need.
struct smpp_body_t {
  // Reports repeat it, and the value "hlr" makes smpp_write_msg add two more TLVs to the report.
  std::string service_type;
  std::string source_addr;
  std::string destination_addr;
  // Non-zero when the client asks for a delivery report on this message.
  int registered_delivery = 0;
};

// Bounded reader of a PDU body.
struct body_reader {
  const unsigned char *p;
  size_t len;
  // Never passes len: each method checks before it advances. skip relies on this, as len - at is
  // unsigned and would otherwise wrap to a huge number.
  size_t at = 0;
  // Takes the bytes up to the next NUL and steps over it. Without a NUL in the rest of the body it
  // fails and leaves the position alone. A null out skips the string.
  bool cstring(std::string *out)
  {
    const void *nul = at < len ? memchr(p + at, '\0', len - at) : nullptr;
    if (nul == nullptr)
      return false;
    size_t n = static_cast<size_t>(static_cast<const unsigned char *>(nul) - (p + at));
    if (out != nullptr)
      out->assign(reinterpret_cast<const char *>(p + at), n);
    at += n + 1;
    return true;
  }
  bool skip(size_t n)
  {
    if (len - at < n)
      return false;
    at += n;
    return true;
  }
  bool byte(int *out)
  {
    if (at >= len)
      return false;
    *out = p[at++];
    return true;
  }
};

// false when the body is too short for the fields.
bool smpp_parse_body(const std::string &body, unsigned command_id, smpp_body_t *out)
{
  body_reader r{reinterpret_cast<const unsigned char *>(body.data()), body.size()};
  // The two bytes skipped before each address are its type of number and numbering plan.
  if (!r.cstring(&out->service_type) || !r.skip(2) || !r.cstring(&out->source_addr) || !r.skip(2) ||
      !r.cstring(&out->destination_addr))
    return false;
  // In a data_sm only esm_class stands between the destination and registered_delivery. The submit
  // layout read below has three single bytes and two C strings (schedule and validity) there.
  if (command_id == 0x103)
    return r.skip(1) && r.byte(&out->registered_delivery);
  return r.skip(3) && r.cstring(nullptr) && r.cstring(nullptr) && r.byte(&out->registered_delivery);
}

// Body of a report, in data_sm layout. The request's destination becomes the source and its source
// the destination, so the report travels back to the sender. The zero pairs are the address types,
// which are not taken from the request.
std::string smpp_build_dlrbuf(const smpp_body_t &req)
{
  std::string b;
  put_cstring(b, req.service_type);
  b += '\0';
  b += '\0';
  put_cstring(b, req.destination_addr);
  b += '\0';
  b += '\0';
  put_cstring(b, req.source_addr);
  b += static_cast<char>(0x1C); // esm_class: delivery receipt
  b += '\0';                    // registered_delivery
  b += '\0';                    // data_coding
  return b;
}

// Swaps the addresses as smpp_build_dlrbuf does, but with an empty service type and an esm_class
// of 0, so that it reads as an ordinary message and not as a receipt.
std::string smpp_build_sat_reply(const smpp_body_t &req)
{
  std::string b;
  put_cstring(b, "");
  b += '\0';
  b += '\0';
  put_cstring(b, req.destination_addr);
  b += '\0';
  b += '\0';
  put_cstring(b, req.source_addr);
  b += '\0'; // esm_class
  b += '\0'; // registered_delivery
  b += '\0'; // data_coding
  return b;
}

// Tag, then length, then value. The length field has 16 bits, so a value must stay below 65536
// bytes.
void put_tlv(std::string &out, unsigned tag, const std::string &value)
{
  put16(out, tag);
  put16(out, static_cast<unsigned>(value.size()));
  out += value;
}

// A data_sm of the sink's own with the text as message_payload.
std::string smpp_write_msg(sink_t *c, const std::string &body, const std::string &text, bool hlr)
{
  std::string extra;
  if (hlr) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%03d%02d", static_cast<int>(100 + ssl_random() % 900),
             static_cast<int>(1 + ssl_random() % 999));
    put_tlv(extra, 0x1400, buf);
    snprintf(buf, sizeof(buf), "%05d", static_cast<int>(ssl_random() % 100000));
    put_tlv(extra, 0x1403, buf);
  }
  std::string pdu;
  // The total must be known before anything is written: 16 header bytes, the body, 4 bytes of tag
  // and length plus the text, and the optional TLVs. "SAT reply" thus adds 13 bytes to header and
  // body.
  put32(pdu, static_cast<uint32_t>(16 + body.size() + 4 + text.size() + extra.size()));
  put32(pdu, 0x103);
  put32(pdu, 0);
  // The sink numbers its own requests from c->seq, apart from the client's numbers that the
  // responses echo.
  put32(pdu, static_cast<uint32_t>(++c->seq));
  pdu += body;
  put_tlv(pdu, 0x0424, text);
  pdu += extra;
  return pdu;
}

// The thread number plus 1, followed by 32 hex digits of a random UUID. Thread 0 gives a "1" and
// the digits, 33 characters in all.
std::string smpp_message_id(const sink_t *c)
{
  uuid_t u;
  uuid_generate_random(u);
  // Each snprintf writes two digits and a NUL that the next one overwrites. The last NUL needs the
  // 33rd byte.
  char hex[33];
  for (int i = 0; i < 16; i++)
    snprintf(hex + 2 * i, 3, "%02X", u[i]);
  return std::to_string(c->threadno + 1) + hex;
}

/* ---- UCP ---- */

// "TT/LLLLL/O/OO/" + data + checksum, between STX and ETX.
std::string ucp_frame(int trn, char o_r, int op, const std::string &data)
{
  char head[32];
  // The length counts the 14 header characters, the data and the 2 checksum characters, but not
  // STX or ETX. Data of "A//" gives 14 + 3 + 2 = 19, written as 00019. The remainders keep each
  // number within its fixed width.
  snprintf(head, sizeof(head), "%02d/%05d/%c/%02d/", trn % 100, static_cast<int>(14 + data.size() + 2) % 100000,
           o_r, op % 100);
  vbuf_t frame;
  vbuf_init0(&frame);
  vbuf_append(&frame, head);
  vbuf_append2(&frame, data.data(), static_cast<int>(data.size()));
  // The checksum is added while the buffer holds only header and data. STX and ETX come afterwards
  // and so are not part of it.
  append_checksum(&frame, 0);
  std::string out(1, STX);
  out.append(vbuf_notnull(&frame), static_cast<size_t>(vbuf_length(&frame)));
  out += ETX;
  vbuf_freeptr(&frame);
  return out;
}

// Keeps empty parts, because UCP fields are counted by position: "a//b" gives three parts and an
// empty string gives one empty part.
std::vector<std::string> split(const std::string &s, char sep)
{
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos)
      return parts;
    at = next + 1;
  }
}

// The caller passes the counter: delivery reports and SAT replies each have their own in sink_t,
// so neither disturbs the other's numbering.
int next_trn(int *counter)
{
  *counter = *counter % 99 + 1; // 1 to 99, then 1 again
  return *counter;
}

std::string ddmmyyhhmmss(const struct tm &tm)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%02d%02d%02d%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// 33 fields, all empty but those given (numbered from 1).
std::string ucp_fields(const std::vector<std::pair<int, std::string>> &set)
{
  // The numbers given must lie between 1 and 33, as they index this vector without a check. Each
  // field is followed by a slash, the last one too, so the result always holds at least 33
  // slashes.
  std::vector<std::string> f(33);
  for (const auto &kv : set)
    f[static_cast<size_t>(kv.first - 1)] = kv.second;
  std::string out;
  for (const auto &v : f)
    out += v + "/";
  return out;
}

/* ---- CIMD2 ---- */

std::string cimd2_frame(const std::string &content)
{
  std::string out(1, STX);
  out += content;
  // Unlike the UCP frame, the sum here includes STX. For the content "52:001" and a tab the bytes
  // add up to 317, or 0x13D, and the low byte is written as "3D".
  unsigned sum = 0;
  for (unsigned char ch : out)
    sum += ch;
  char cs[3];
  snprintf(cs, sizeof(cs), "%02X", sum & 0xff);
  out += cs;
  out += ETX;
  return out;
}

// Three digits, a colon, the value and a closing tab. The tab belongs to the field, so fields can
// simply be joined.
std::string cimd2_field(int number, const std::string &value)
{
  char head[8];
  snprintf(head, sizeof(head), "%03d:", number % 1000);
  return head + value + "\t";
}

std::string cimd2_header(int op, int packet)
{
  char head[16];
  snprintf(head, sizeof(head), "%02d:%03d\t", op % 100, packet % 1000);
  return head;
}

// The value of field number in a packet body, or false when absent.
bool cimd2_get(const std::string &body, const char *number, std::string *value)
{
  // The first match wins, and value is left untouched when there is none. The two checksum
  // characters at the end of the body form a part too short to be taken for a field.
  for (const std::string &part : split(body, '\t'))
    if (part.size() >= 4 && part.compare(0, 3, number) == 0 && part[3] == ':') {
      *value = part.substr(4);
      return true;
    }
  return false;
}

// From 0 the first number is 3, then 5 and so on. Steps of 2 modulo 256 keep it odd: 255 is
// followed by 1, so 0 does not come back and restart the series.
int cimd2_next_packet(sink_t *c)
{
  if (c->seq == 0)
    c->seq = 1;
  c->seq = (c->seq + 2) % 256;
  return c->seq;
}

} // namespace

// Ignores case but wants the whole name. A null or unknown name gives a null pointer, which the
// caller must test before calling.
dialog_func_t sink_dialog_by_name(const char *name)
{
  if (name == nullptr)
    return nullptr;
  if (strcasecmp(name, "smtp") == 0)
    return smtp_dialog;
  if (strcasecmp(name, "smpp") == 0)
    return smpp_dialog;
  if (strcasecmp(name, "ucp") == 0)
    return ucp_dialog;
  if (strcasecmp(name, "cimd2") == 0)
    return cimd2_dialog;
  return nullptr;
}

int smtp_dialog(sink_t *c)
{
  static const std::string ok = "250 Ok\r\n";
  push(c, MSG_NODELAY, "220 Hi\r\n");
  smtpstate_t state = SMTP_INIT;
  vbuf_t buf;
  vbuf_init0(&buf);
  bool end = false;
  while (!end && !sink_exit_requested()) {
    deadline_t dl;
    // 30 s for each line; a client silent for longer ends the session.
    deadline_init(300, &dl);
    if (vbuf_readline(&buf, c->fb, &dl) < 0)
      break;
    std::string line(vbuf_notnull(&buf), static_cast<size_t>(vbuf_length(&buf)));
    // A dash as fourth character marks a continuation line such as "250-SIZE", which gets no
    // reply.
    if (line.size() > 3 && line[3] == '-')
      continue;
    // The line is still answered according to the state below; the loop condition then ends the
    // session.
    if (starts_ci(line, "exit") && c->exit_allowed)
      sink_request_exit();
    if (starts_ci(line, "rset")) {
      state = SMTP_INIT;
      push(c, MSG_NODELAY, ok);
      continue;
    }
    switch (state) {
    case SMTP_INIT:
      if (starts_ci(line, "helo") || starts_ci(line, "ehlo")) {
        gettimeofday(&c->start, nullptr);
        state = SMTP_SEENHELO;
      }
      push(c, MSG_NODELAY, ok);
      break;
    case SMTP_SEENHELO:
      if (starts_ci(line, "mail from"))
        state = SMTP_SEENFROM;
      push(c, MSG_NODELAY, ok);
      break;
    case SMTP_SEENFROM:
      if (starts_ci(line, "rcpt to"))
        state = SMTP_SEENTO;
      push(c, MSG_NODELAY, ok);
      break;
    case SMTP_SEENTO:
      if (starts_ci(line, "data")) {
        // Counted when the data phase begins, while the stop time is taken at the closing dot.
        c->nmails++;
        state = SMTP_SEENDATA;
      }
      push(c, MSG_NODELAY, "354 Ok\r\n");
      break;
    case SMTP_SEENDATA:
      // Message lines get no reply. Only a line holding a single dot ends the text, and its reply
      // is the one in this dialog sent as MSG_NORMAL.
      if (line == ".") {
        gettimeofday(&c->stop, nullptr);
        state = SMTP_SEENDOT;
        push(c, MSG_NORMAL, ok);
      }
      break;
    case SMTP_SEENDOT:
      if (starts_ci(line, "quit"))
        end = true;
      else if (starts_ci(line, "mail from"))
        state = SMTP_SEENFROM;
      push(c, MSG_NODELAY, ok);
      break;
    }
  }
  vbuf_freeptr(&buf);
  return 0;
}

int smpp_dialog(sink_t *c)
{
  smppstate_t state = SMPP_INIT;
  while (!sink_exit_requested()) {
    unsigned char head[16];
    deadline_t dl;
    deadline_init(50, &dl);
    int n = xbreadt(c->fb, head, 16, &dl);
    if (n < 0)
      break;
    // This covers 0 bytes as well, so an idle client is kept and the exit request is looked at
    // again on the next pass.
    if (n < 16)
      continue; // a torn header is dropped
    // Must come before the length check: read as a length, these four letters are 0x65786974, far
    // above the limit, and the session would end without the exit request.
    if (memcmp(head, "exit", 4) == 0) {
      // Not a PDU from any peer: the session ends, and the program with it
      // when the peer is on this host.
      if (c->exit_allowed)
        sink_request_exit();
      break;
    }
    smpp_header_t h;
    uint32_t length = get32(head);
    h.command_id = get32(head + 4);
    h.command_status = static_cast<int>(get32(head + 8));
    h.trn = static_cast<int>(get32(head + 12));
    // The test for less than 16 comes first because the subtraction is unsigned and would wrap.
    // The largest PDU accepted is 16 + 65536 bytes.
    if (length < 16 || length - 16 > static_cast<uint32_t>(kMaxBody))
      break;
    h.datalen = static_cast<int>(length - 16);
    std::string body(static_cast<size_t>(h.datalen), '\0');
    if (h.datalen > 0) {
      deadline_init(50, &dl);
      if (xbreadt(c->fb, body.data(), h.datalen, &dl) != h.datalen)
        break;
    }
    // Tested only after the body has been read, so that the next read starts at a PDU header.
    if (h.command_id & 0x80000000u)
      continue; // responses to the sink's own reports and SAT replies

    std::string respbody;
    msgtype_t type = MSG_NORMAL;
    bool end = false;
    std::string dlrtext;
    smpp_body_t req;
    bool parsed = false;
    unsigned id = h.command_id;
    // The ids are unbind (6), the three binds (1, 2 and 9), submit_sm (4), submit_multi (5) and
    // data_sm (0x103). Other requests, and messages sent before a bind, get a bare 16-byte
    // response with status 0 and are not counted.
    if (id == 6) {
      end = true;
    } else if (state == SMPP_INIT && (id == 1 || id == 2 || id == 9)) {
      gettimeofday(&c->start, nullptr);
      state = SMPP_BIND;
      type = MSG_NODELAY;
    } else if (state == SMPP_BIND && (id == 4 || id == 5 || id == 0x103)) {
      gettimeofday(&c->stop, nullptr);
      c->nmails++; // for the session's rate line, as the other protocols count
      std::string msgid = smpp_message_id(c);
      respbody = msgid + '\0';
      // A body that cannot be parsed only suppresses the report and the SAT reply; the response
      // with the message id is sent all the same.
      if (sinkcfg.dlr || sinkcfg.satreply)
        parsed = smpp_parse_body(body, id, &req);
      if (sinkcfg.dlr && parsed && req.registered_delivery != 0) {
        struct tm tm;
        now_tm(&tm);
        char text[256];
        snprintf(text, sizeof(text),
                 "id:%s sub:001 dlvrd:001 submit date:%02d%02d%02d%02d%02d done "
                 "date:%02d%02d%02d%02d%02d stat:DELIVRD err:000 text:",
                 msgid.c_str(), tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
        // The report carries the same id as the response, which lets the client match it to its
        // message. Submit and done dates are both the current time.
        dlrtext = text;
      }
    }
    std::string resp;
    put32(resp, static_cast<uint32_t>(16 + respbody.size()));
    // A response has the id of its request with the top bit set: 4 becomes 0x80000004.
    put32(resp, id | 0x80000000u);
    put32(resp, 0);
    put32(resp, static_cast<uint32_t>(h.trn));
    resp += respbody;
    push(c, type, resp);
    if (!dlrtext.empty())
      push(c, MSG_DLR, smpp_write_msg(c, smpp_build_dlrbuf(req), dlrtext, req.service_type == "hlr"));
    if (sinkcfg.satreply && parsed)
      push(c, MSG_SATREPLY, smpp_write_msg(c, smpp_build_sat_reply(req), "SAT reply", false));
    // Leaves only after the push, so that an unbind is still answered.
    if (end)
      break;
  }
  return 0;
}

int ucp_dialog(sink_t *c)
{
  while (!sink_exit_requested()) {
    if (!wait_stx(c))
      break;
    char head[15];
    deadline_t dl;
    deadline_init(50, &dl);
    // The fixed header "TT/LLLLL/O/OO/" without STX, which wait_stx has already consumed.
    if (xbreadt(c->fb, head, 14, &dl) != 14)
      break;
    head[14] = '\0';
    if (head[2] != '/' || head[8] != '/' || head[10] != '/')
      break;
    bool digits = true;
    for (int i : {0, 1, 3, 4, 5, 6, 7, 11, 12})
      digits = digits && isdigit(static_cast<unsigned char>(head[i]));
    if (!digits)
      break;
    int trn = (head[0] - '0') * 10 + (head[1] - '0');
    int length = atoi(std::string(head + 3, 5).c_str());
    char o_r = head[9];
    int op = (head[11] - '0') * 10 + (head[12] - '0');
    // What follows the header: the data, two checksum characters and ETX.
    int rest = length - 13;
    // The length excludes STX and ETX, and 14 characters are already read, so length - 14 + 1
    // remain. For 00019 that is 6: "A//", the checksum and ETX. Fewer than 3 cannot hold checksum
    // and ETX. The five digits bound the allocation at 99986 bytes.
    if (rest < 3)
      break;
    std::string tail(static_cast<size_t>(rest), '\0');
    deadline_init(100, &dl);
    if (xbreadt(c->fb, tail.data(), rest, &dl) != rest)
      break;
    // Results of the sink's own operations 51 and 53 need no answer. They are dropped here, after
    // the whole frame has been read.
    if (o_r == 'R')
      continue;
    std::vector<std::string> fields = split(tail.substr(0, tail.size() - 3), '/');
    // Numbers fields from 1 and gives an empty string for a field the client left out. n must not
    // be 0.
    auto field = [&fields](size_t n) { return n <= fields.size() ? fields[n - 1] : std::string(); };
    // Answers one in dlr_skip + 1 of these operations: with 2, the first two are passed over and
    // the third is answered; with 0, each one is. The counter moves only for operation 53.
    if (op == 53 && ++c->skipped53 % (sinkcfg.dlr_skip + 1) != 0)
      continue;

    std::string data = "A//";
    bool dlr = false, sat = false;
    std::string scts;
    struct tm tm;
    now_tm(&tm);
    if (op == 30 || op == 51 || op == 52) {
      gettimeofday(&c->stop, nullptr);
      // A session that sends without logging in (operation 60) is timed
      // from its first message.
      if (c->nmails++ == 0 && c->start.tv_sec == 0)
        c->start = c->stop;
      int id = sink_getid(c->parent);
      // The timestamp and id go both into the result and into field 15 of the report, which ties
      // the report to its message.
      scts = ddmmyyhhmmss(tm) + "-" + std::to_string(id);
      data = "A//0:" + scts + "/";
      // Field 4 asks for a notification; a missing or empty one, or "0", means no report.
      std::string nrq = field(4);
      dlr = sinkcfg.dlr && !nrq.empty() && nrq[0] > '0';
      sat = sinkcfg.satreply != 0;
    } else if (op == 60) {
      gettimeofday(&c->start, nullptr);
    }
    push(c, MSG_NORMAL, ucp_frame(trn, 'R', op, data));
    if (dlr)
      push(c, MSG_DLR,
           ucp_frame(next_trn(&c->dlr_trn), 'O', 53,
                     ucp_fields({{1, "0"}, {2, "0"}, {15, scts}, {16, "0"}, {17, "000"},
                                 {18, ddmmyyhhmmss(tm)}, {19, "3"}})));
    if (sat) {
      static const char text[] = "SAT-reply";
      // Room for two hex digits per character and a terminator: the 9 characters need 18 digits,
      // and sizeof, which counts the NUL, gives 20.
      char hex[2 * sizeof(text)];
      hex_encode2(hex, text, static_cast<int>(strlen(text)));
      push(c, MSG_SATREPLY,
           ucp_frame(next_trn(&c->sat_trn), 'O', 51,
                     ucp_fields({{1, field(2)}, {2, field(1)}, {19, "3"}, {21, hex}})));
    }
  }
  return 0;
}

int cimd2_dialog(sink_t *c)
{
  std::string stamp;
  // Differs from a real clock value, so the first message fills stamp. After that it is formatted
  // again only when the second changes.
  time_t stamp_at = -1;
  while (!sink_exit_requested()) {
    if (!wait_stx(c))
      break;
    char head[8];
    deadline_t dl;
    deadline_init(50, &dl);
    // Two digits of operation, a colon, three digits of packet number and a tab.
    if (xbreadt(c->fb, head, 7, &dl) != 7)
      break;
    std::string body;
    bool failed = false;
    for (;;) {
      char b;
      // Set again for each byte, so the 5 s limit the gap between bytes and not the whole packet.
      // The size check below is what bounds a packet that keeps coming.
      deadline_init(50, &dl);
      if (xbreadt(c->fb, &b, 1, &dl) != 1) {
        failed = true;
        break;
      }
      if (b == ETX)
        break;
      body += b;
      if (body.size() > static_cast<size_t>(kMaxBody)) {
        failed = true;
        break;
      }
    }
    // A packet that breaks off after some body bytes is still handled. The session ends only when
    // no body byte came or the limit was passed.
    if (failed && (body.empty() || body.size() > static_cast<size_t>(kMaxBody)))
      break;
    if (!isdigit(static_cast<unsigned char>(head[0])) || !isdigit(static_cast<unsigned char>(head[1])))
      break;
    int op = (head[0] - '0') * 10 + (head[1] - '0');
    int packet = atoi(std::string(head + 3, 3).c_str());
    // Responses have the operation of their request plus 50, so these are answers to the sink's
    // own messages (3 and 23, hence 53 and 73).
    if (op > 50)
      continue;

    std::string resp = cimd2_header(op + 50, packet);
    bool end = false;
    std::string sat, dlr;
    if (op == 1) {
      gettimeofday(&c->start, nullptr);
    } else if (op == 2) {
      end = true;
    } else if (op == 3 || op == 20) {
      if (op == 3) {
        time_t now = xgetsecs2("cimd2_dialog");
        if (now != stamp_at) {
          struct tm tm;
          localtime_r(&now, &tm);
          char buf[32];
          snprintf(buf, sizeof(buf), "%02d%02d%02d%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
          stamp = buf;
          stamp_at = now;
        }
        resp += cimd2_field(60, stamp);
        std::string value;
        bool report = sinkcfg.dlr && cimd2_get(body, "056", &value) && atoi(value.c_str()) > 0;
        std::string to, from;
        // Needs both addresses. They change places in the reply: the request's field 021 goes out
        // as 023, and its 023 as 021.
        if (sinkcfg.satreply && cimd2_get(body, "021", &to) && cimd2_get(body, "023", &from))
          sat = cimd2_frame(cimd2_header(3, cimd2_next_packet(c)) + cimd2_field(23, to) +
                            cimd2_field(21, from) + cimd2_field(33, "SAT reply"));
        // Built after the SAT reply, so when both are due the report takes the higher packet
        // number, except where the numbers wrap. They are also pushed in this order.
        if (report)
          dlr = cimd2_frame(cimd2_header(23, cimd2_next_packet(c)) + cimd2_field(21, "0") +
                            cimd2_field(60, stamp) + cimd2_field(61, "4"));
      }
      gettimeofday(&c->stop, nullptr);
      c->nmails++;
      sink_count_answered();
    } else if (op == 40) {
      // ALIVE: a client keeps an idle session open with it; the response
      // carries no field.
    } else {
      break; // an operation the sink does not play ends the session
    }
    // Sent before end is looked at, so a logout (operation 2) gets its response too.
    push(c, MSG_NORMAL, cimd2_frame(resp));
    if (!sat.empty())
      push(c, MSG_SATREPLY, sat);
    if (!dlr.empty())
      push(c, MSG_DLR, dlr);
    if (end)
      break;
  }
  return 0;
}
