/*
 * test_smtp.cpp - the text of SMTP without a connection: MAIL and RCPT
 * paths and parameters, xtext, delivery status parts, reply lines and the
 * capabilities they announce, envelope address encoding, header values,
 * masking of credentials and the retry classification.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../protocols/smtp_private.h"
#include "connector.h"
#include "vbuftype.h"
#include "yrp.h"

namespace {

using namespace quzsmtp;

TEST(SmtpPath, AddressesAndParameters)
{
  const struct {
    const char *text;
    int rc;
    const char *address;
    // The value is -1 when no NOTIFY was given, 0 for NEVER and 1 for SUCCESS,FAILURE. The
    // shortened "NEV" also gives 0, so the parser does not insist on the whole word.
    int notify;
    const char *orcpt;
    const char *envid;
  } cases[] = {
      {"FROM:<a@example.com>", 0, "a@example.com", -1, "", ""},
      {"FROM: < a@example.com >", 0, "a@example.com", -1, "", ""},
      {"FROM:<>", 0, "", -1, "", ""},
      {"TO:<b@xn--bcher-kva.example>", 0, "b@b\xc3\xbc" "cher.example", -1, "", ""},
      // "xn--" alone is under 5 characters: copied.
      {"TO:<b@xn--.example>", 0, "b@xn--.example", -1, "", ""},
      {"TO:<b@example.com> NOTIFY=NEVER", 0, "b@example.com", 0, "", ""},
      {"TO:<b@example.com> NOTIFY=NEV", 0, "b@example.com", 0, "", ""},
      {"TO:<b@example.com> NOTIFY=SUCCESS,FAILURE ORCPT=rfc822;+2B4670", 0, "b@example.com", 1, "rfc822;+4670", ""},
      {"FROM:<a@example.com> RET=HDRS ENVID=QE12+2B", 0, "a@example.com", -1, "", "QE12+"},
      {"FROM:a@example.com", -1, "", -1, "", ""},
      {"FROM:<a@example.com", -1, "", -1, "", ""},
      // Line breaks, raw or carried by xtext, refuse the command.
      {"TO:<b@example.com>\r\nRCPT TO:<c@example.com>", -1, "", -1, "", ""},
      {"TO:<b@example.com> ORCPT=rfc822;a+0D+0AX", -1, "", -1, "", ""},
      {"FROM:<a@example.com> ENVID=a+0A", -1, "", -1, "", ""},
      // An address is UTF-8 or refused: never cut at the broken byte.
      {"TO:<\xc3\xa9t\xc3\xa9@example.com>", 0, "\xc3\xa9t\xc3\xa9@example.com", -1, "", ""},
      {"TO:<bob\xe9@example.com>", -1, "", -1, "", ""},
      {"TO:<bob@ex\xe9mple.com>", -1, "", -1, "", ""},
      {"TO:<bob@example.com\xc3>", -1, "", -1, "", ""},
      {"FROM:<a\xc0\xaf@example.com>", -1, "", -1, "", ""}, // overlong "/"
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string address;
    params_t p;
    ASSERT_EQ(parse_path(c.text, &address, &p), c.rc);
    // The other columns of a refused row are only fillers. What parse_path leaves in address and p
    // after -1 is not compared, and callers cannot rely on it from this test.
    if (c.rc != 0)
      continue;
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(p.notify, c.notify);
    EXPECT_EQ(p.orcpt, c.orcpt);
    EXPECT_EQ(p.envid, c.envid);
  }
}

// SIZE is read with the C prefixes for number bases: 0x10 is 16 and 010 is octal, so 8. A number
// too large for the type does not wrap to a small one but stays at the largest unsigned long long,
// which is what ~0ULL stands for.
TEST(SmtpPath, SizeParameter)
{
  const struct {
    const char *text;
    unsigned long long size;
  } cases[] = {{"FROM:<a@b> SIZE=1000", 1000},
               {"FROM:<a@b> SIZE=0x10", 16},
               {"FROM:<a@b> SIZE=010", 8},
               {"FROM:<a@b> SIZE=1000000000000", 1000000000000ULL},
               {"FROM:<a@b> SIZE=99999999999999999999999", ~0ULL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string address;
    params_t p;
    ASSERT_EQ(parse_path(c.text, &address, &p), 0);
    EXPECT_TRUE(p.has_size);
    EXPECT_EQ(p.size, c.size);
  }
}

// A character that xtext cannot carry becomes "+" and two uppercase hex digits. In "a=b c" the
// equals sign is 0x3D and the blank 0x20, which gives "a+3Db+20c". The plus sign itself must be
// coded too, or the decoder would take it for the start of a code.
TEST(SmtpXtext, RoundTrip)
{
  const struct {
    std::string in, encoded;
  } cases[] = {{"QE123", "QE123"},
               {"rfc822;+4670", "rfc822;+2B4670"},
               {"a=b c", "a+3Db+20c"},
               {"<x@y>", "+3Cx@y+3E"},
               {std::string("a\r\nb", 4), "a+0D+0Ab"}};
  for (const auto &c : cases) {
    std::string out;
    xtext_encode(c.in, &out);
    EXPECT_EQ(out, c.encoded);
    EXPECT_EQ(xtext_decode(out), c.in);
  }
}

// read_dsn returns 0 when the part could be used, 1 for the envelope id X42 that lacks the QE
// prefix, and 2 for the part that has a QE id but names just a Final-Recipient. A delayed message
// is still read with 0, but its status is -1 because nothing final has happened to it yet.
TEST(SmtpDsn, ActionDecidesTheReport)
{
  // The blank line ends the fields about the whole mail and starts those about the recipient. The
  // text stops inside that second group, so the Action and Status a row appends belong to the
  // recipient.
  const std::string head = "Reporting-MTA: dns; mx.example\r\nOriginal-Envelope-ID: QE42\r\n\r\n"
                           "Original-Recipient: rfc822;4670001@example.com\r\n"
                           "Final-Recipient: rfc822;4670001@example.com\r\n";
  const struct {
    std::string text;
    int rc;
    int status;
  } cases[] = {
      {head + "Action: delivered\r\nStatus: 2.0.0\r\n", 0, YRP_STATUS_DELIVERED},
      {head + "Action: relayed\r\nStatus: 2.0.0\r\n", 0, YRP_STATUS_DELIVERED},
      {head + "Action: expanded\r\nStatus: 2.0.0\r\n", 0, YRP_STATUS_DELIVERED},
      {head + "Action: failed\r\nStatus: 5.1.1\r\n", 0, YRP_STATUS_FAILED},
      {head + "Action: delayed\r\nStatus: 4.4.7\r\n", 0, -1},
      {"Original-Envelope-ID: X42\r\nOriginal-Recipient: rfc822;a@b\r\n", 1, 0},
      {"Original-Envelope-ID: QE42\r\nFinal-Recipient: rfc822;a@b\r\n", 2, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    dsn_t dsn;
    ASSERT_EQ(read_dsn(c.text, &dsn), c.rc);
    if (c.rc != 0)
      continue;
    EXPECT_EQ(dsn.envid, "QE42");
    EXPECT_EQ(dsn.recipient, "4670001@example.com");
    EXPECT_EQ(dsn.status, c.status);
  }
}

// The character behind the code decides whether the reply goes on: "250-" announces another line,
// while "250" with nothing behind it ends the reply. Fewer than three digits, as in "25", give the
// code -1.
TEST(SmtpReply, LinesAndCapabilities)
{
  int code = 0;
  bool more = false;
  std::string_view text;
  parse_reply_line("250-STARTTLS", &code, &more, &text);
  EXPECT_EQ(code, 250);
  EXPECT_TRUE(more);
  EXPECT_EQ(text, "STARTTLS");
  // A bare code is a whole reply.
  parse_reply_line("250", &code, &more, &text);
  EXPECT_EQ(code, 250);
  EXPECT_FALSE(more);
  parse_reply_line("25", &code, &more, &text);
  EXPECT_EQ(code, -1);

  // apply_capability adds to bits and size, so both must start at zero and carry over from one
  // line to the next.
  int bits = 0;
  size_t size = 0;
  for (const char *line : {"AUTH=LOGIN PLAIN", "STARTTLS", "SMTPUTF8", "SIZE 0x100", "DSN", "PIPELINING"})
    apply_capability(line, false, &bits, &size);
  // The comparison is exact, so it also proves that PIPELINING sets no bit and that DSN is ignored
  // while the second argument is false. The same DSN line with true sets its bit below. AUTH is
  // understood both with an equals sign and with a blank behind it.
  EXPECT_EQ(bits, SMTP_AUTH_LOGIN | SMTP_AUTH_PLAIN | SMTP_HAS_STARTTLS | SMTP_HAS_SMTPUTF8);
  EXPECT_EQ(size, 256u);
  apply_capability("DSN", true, &bits, &size);
  apply_capability("AUTH CRAM-MD5", true, &bits, &size);
  EXPECT_TRUE(bits & SMTP_HAS_DSN);
  EXPECT_TRUE(bits & SMTP_AUTH_CRAMMD5);
}

// The result is 1 for an address that can be sent, 0 for one this server cannot take and -1 for
// broken UTF-8. A domain always has an ASCII form to fall back on, but a local part such as "été"
// has none, so without UTF-8 support on the server it ends in 0.
TEST(SmtpAddress, EncodingForTheServer)
{
  const struct {
    const char *in;
    bool server_utf8;
    int rc;
    const char *out;
    // True when the address goes out as UTF-8 and the command therefore depends on the server's
    // support for it. The Punycode form and plain ASCII leave it false.
    bool needs;
  } cases[] = {
      {"a@b\xc3\xbc" "cher.example", false, 1, "a@xn--bcher-kva.example", false},
      {"a@example.b\xc3\xbc" "cher", false, 1, "a@example.xn--bcher-kva", false},
      {"a@b\xc3\xbc" "cher.example", true, 1, "a@b\xc3\xbc" "cher.example", true},
      {"\xc3\xa9t\xc3\xa9@example.com", false, 0, "", false},
      {"\xc3\xa9t\xc3\xa9@example.com", true, 1, "\xc3\xa9t\xc3\xa9@example.com", true},
      {"4670000001", false, 1, "4670000001", false},
      // A broken sequence refuses the address, whatever the server takes.
      {"bob\xe9@example.com", false, -1, "", false},
      {"bob\xe9@example.com", true, -1, "", false},
      {"bob@ex\xe9mple.com", false, -1, "", false},
      {"bob@ex\xe9mple.com", true, -1, "", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool needs = false;
    ASSERT_EQ(encode_address(c.in, c.server_utf8, false, &out, &needs), c.rc);
    if (c.rc != 1)
      continue;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(needs, c.needs);
  }
}

// The text in front of a mail's body takes the body's code, or the whole
// text becomes UCS-2 when Latin-1 cannot hold the prefix: never two codes
// in one text.
TEST(SmtpJoin, SubjectAndBodyShareOneCode)
{
  const std::string mir_ucs2("\x04\x3c\x04\x38\x04\x40", 6);        // "мир"
  // Every second byte here is zero, and the first one is too, so the length has to be passed.
  // Without it the string would end before its first character.
  const std::string gruesse_ucs2("\0G\0r\0\xfc\0\xdf\0e\0 ", 12);     // "Grüße "
  const struct {
    const char *what;
    std::string prefix, body;
    // As the rows name them, 1 is GSM, 2 data, 3 Latin-1, 4 UCS-2 and 32 UTF-8, while 0 names no
    // code. In the GSM row the "@" of the sender becomes the byte 0, its place in that alphabet,
    // hence the explicit length of 17.
    int code;
    bool forced;
    std::string text;
    int joined;
  } cases[] = {
      {"Latin-1 subject, UCS-2 body", "Gr\xc3\xbc\xc3\x9f" "e ", mir_ucs2, 4, false, gruesse_ucs2 + mir_ucs2, 4},
      {"Cyrillic subject, Latin-1 body", "\xd0\xbc\xd0\xb8\xd1\x80 ", "Gr\xfc\xdf" "e", 3, false,
       mir_ucs2 + std::string("\0 \0G\0r\0\xfc\0\xdf\0e", 12), 4},
      {"Cyrillic subject, body of no named code", "\xd0\xbc\xd0\xb8\xd1\x80 ", "hi", 0, false,
       mir_ucs2 + std::string("\0 \0h\0i", 6), 4},
      {"Cyrillic subject, Latin-1 forced", "\xd0\xbc\xd0\xb8\xd1\x80 ", "hi", 3, true, "??? hi", 3},
      {"Latin-1 subject, Latin-1 body", "caf\xc3\xa9 ", "au lait", 3, false, "caf\xe9 au lait", 3},
      {"raw 8-bit subject read as Latin-1", "caf\xe9 ", "au lait", 3, false, "caf\xe9 au lait", 3},
      {"sender before a GSM body", "me@example.com ", "hi", 1, true, std::string("me\0example.com hi", 17), 1},
      {"UTF-8 body", "\xd0\xbc\xd0\xb8\xd1\x80 ", "x", 32, false, "\xd0\xbc\xd0\xb8\xd1\x80 x", 32},
      {"data body", "s ", std::string("\x01\0", 2), 2, false, std::string("s \x01\0", 4), 2},
      {"no prefix", "", mir_ucs2, 4, false, mir_ucs2, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // join_text reads the body's code from this variable and writes the joined text's code back,
    // so it needs a copy for each row. The body "hi" goes in with 0 and comes out with 4 once
    // Cyrillic stands before it.
    int code = c.code;
    EXPECT_EQ(join_text(c.prefix, c.body, &code, c.forced), c.text);
    EXPECT_EQ(code, c.joined);
  }
}

std::string value_of(const std::string &in)
{
  vbuf_t v;
  vbuf_init0(&v);
  // The header name comes first so that the line lengths checked later include its nine
  // characters.
  vbuf_append(&v, "Subject: ");
  smtp_append_value(&v, in.data(), (int)in.size());
  std::string s(vbuf_notnull(&v), (size_t)vbuf_length(&v));
  vbuf_freeptr(&v);
  return s;
}

TEST(SmtpHeader, ValuesNeverBreakTheHeader)
{
  EXPECT_EQ(value_of("plain ascii"), "Subject: plain ascii");
  // The smallest character set that holds the value is named: "é" fits Latin-1 and is the single
  // byte E9. The omega in the next case does not fit, so that value is sent as UTF-8 with two
  // coded bytes, and its blank is written as an underscore.
  EXPECT_EQ(value_of("caf\xc3\xa9"), "Subject: =?ISO-8859-1?Q?caf=E9?=");
  EXPECT_EQ(value_of("\xce\xa9 x"), "Subject: =?UTF-8?Q?=CE=A9_x?=");
  // A line break becomes part of an encoded word, never a new header line.
  std::string injected = value_of("hi\r\nX-QUZ-Option-ROUTE: evil");
  EXPECT_EQ(injected.find("\r\nX-QUZ"), std::string::npos) << injected;
  EXPECT_NE(injected.find("=0D=0A"), std::string::npos) << injected;
  // Long values fold at blanks below 78 characters per line, and every
  // continuation line starts with white space.
  std::string longer;
  // Forty words make 270 characters, so the value has to fold several times. The second variant
  // ends in an omega, which brings encoded words into the folding as well.
  for (int i = 0; i < 40; i++)
    longer += "word" + std::to_string(i) + " ";
  for (const std::string &v : {value_of(longer), value_of(longer + "\xce\xa9")}) {
    size_t start = 0;
    for (;;) {
      size_t end = v.find("\r\n", start);
      std::string line = v.substr(start, end == std::string::npos ? std::string::npos : end - start);
      EXPECT_LE(line.size(), 78u) << v;
      // The first line begins with the header name, so the rule about leading white space holds
      // from the second line on. An empty continuation line would fail here too, since it has no
      // blank to show.
      if (start > 0) {
        EXPECT_TRUE(line[0] == ' ' || line[0] == '\t') << v;
      }
      if (end == std::string::npos)
        break;
      start = end + 2;
    }
  }
}

// The mechanism stays readable in the log and what follows it is replaced, whatever the case of
// the command. A line without a payload or without AUTH passes unchanged.
TEST(SmtpLog, CredentialsMasked)
{
  EXPECT_EQ(mask_auth_line("AUTH PLAIN AGFwcDEAc2VjcmV0MQ=="), "AUTH PLAIN ****");
  EXPECT_EQ(mask_auth_line("auth login dXNlcg=="), "auth login ****");
  EXPECT_EQ(mask_auth_line("AUTH CRAM-MD5"), "AUTH CRAM-MD5");
  EXPECT_EQ(mask_auth_line("MAIL FROM:<a@b>"), "MAIL FROM:<a@b>");
}

TEST(SmtpRetries, ClassifiedByReplyCode)
{
  connector_init(); // installs the calls that run upward between the engine's jobs
  connector_t *c = connector_create("smtp-retries");
  connectorchild_t *cc = connectorchild_create(c, 0);
  const struct {
    int status;
    bool mx;
    int flags;
    long hold;
  } cases[] = {
      {451, false, RETRYFLAG_RETRY | RETRYFLAG_PAUSE_DOMAIN, 300},
      {550, false, 0, 0},
      {552, false, 0, 0},
      {501, true, RETRYFLAG_PAUSE_DOMAIN, 0},
      {501, false, RETRYFLAG_CONNFAIL, 0},
      {454, true, RETRYFLAG_RETRY | RETRYFLAG_PAUSE_DOMAIN, 300},
      {0, false, RETRYFLAG_RETRY, 0},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.status);
    // The flag sits on the connector and outlives a row, so it is set or cleared each time. It
    // matters for 501: with it the domain is paused, without it the connection counts as failed.
    if (t.mx)
      connector_setflags(c, 0, CONNF_MX);
    else
      connector_clearflags(c, 0, CONNF_MX);
    // The flags before the call depend on the status. For 451 and 454 the retry bit is already set
    // and must survive; for status 0 it starts cleared, so the call itself must set it.
    cc->retryflags = RETRYFLAG_RETRY;
    if (t.status >= 500 || t.status == 0)
      cc->retryflags = 0;
    // All rows share one instance. Without this reset, the 300 seconds from 451 would still stand
    // when 550 expects none.
    cc->holddelay.tv_sec = 0;
    smtp_update_retries(cc, 0, 0, t.status);
    EXPECT_EQ(cc->retryflags, t.flags);
    EXPECT_EQ(cc->holddelay.tv_sec, t.hold);
  }
  connectorchild_destroy(cc);
  connector_free(c);
}

} // namespace
