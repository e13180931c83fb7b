// The MIME parser and encoder: part trees, transfer encodings, charsets,
// "X-QUZ-Option-" fields, the protocol rules of the encoder, and MIME
// written here read back by Python's email package (and the other way).
#include <gtest/gtest.h>

#include "connector.h"
#include "mime.h"
#include "subprocess.h"
#include "text_cat.h"
#include "xstring.h"

#include <json-parser/json.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Fixture without members: the tests share nothing through it except the option table that is set
// up before the first of them. Each test builds its own mail or part tree and releases it itself.
class Mime : public ::testing::Test {
protected:
  // Runs once for the whole suite, not per test. The option keys must be known before a mail with
  // "X-QUZ-Option-" fields is parsed, since those fields are looked up by name.
  static void SetUpTestSuite() { yrp_init_options(); }
};

// The length is passed explicitly, so a text with NUL bytes, such as a UCS-2 body, reaches the
// parser whole. A maxsize of 0 sets no limit in these tests, while 4 cuts a ten byte body to its
// first four. The result can be null, for example on an undecodable charset, and belongs to the
// caller, who releases it with mimemail_free.
mimemail_t *parse(const std::string &text, int flags = MIME_FLAG_KEEP, int maxsize = 0)
{
  return mime_parse(text.data(), (int)text.size(), maxsize, flags, nullptr);
}

// The pointer is borrowed from the tree and dies with it, so nothing may use it after
// mimemail_free, mimemail_freepart or pbuf_free on the owner.
mimepart_t *part_at(const pbuf_t *parts, int i) { return static_cast<mimepart_t *>(pbuf_getat(parts, i)); }

// Goes by the stored length and not by a terminating NUL, so a body of the bytes 0, 1, 2 compares
// as three bytes.
std::string body_of(const mimepart_t *part) { return std::string(vbuf_notnull(part->body), vbuf_length(part->body)); }

// This is the text collected from the parts and converted to the target charset, which can differ
// from the bytes that body_of returns. A UTF-8 part parsed with MIME_FLAG_LATIN1 keeps its UTF-8
// bytes in the part but shows up in Latin-1 here.
std::string text_of(const mimemail_t *mail) { return std::string(vbuf_notnull(mail->body), vbuf_length(mail->body)); }

// Puts a CR before every LF without looking at what precedes it, so the input must use bare line
// feeds; "a\r\n" would come out as "a\r\r\n".
std::string crlf(std::string text)
{
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += '\r';
    out += c;
  }
  return out;
}

// One mail carries ordinary fields, option fields that are taken over, option fields that are
// refused, and a repeated one, so each rule is checked beside the others.
TEST_F(Mime, TopLevelFieldsAndOptions)
{
  mimemail_t *mail = parse(crlf("From: \"Ann\" <ann@example.com>\n"
                                "To: bob@example.com\n"
                                "Subject: Hello; world\n"
                                "X-Priority: 1 (Highest)\n"
                                "Message-ID: <m1@example.com>\n"
                                "References: <r0@example.com>\n"
                                "X-QUZ-Option-MSGTYPE: 7\n"
                                "X-QUZ-Option-ROUTE: smpp1\n"
                                "X-QUZ-Option-DESTADDR: 4711\n"
                                "X-QUZ-Option-SOURCEADDR: 4712\n"
                                "X-QUZ-Option-ORIGIN: x\n"
                                "X-QUZ-Option-USERNAME: admin\n"
                                "X-QUZ-Option-250: custom\n"
                                "X-QUZ-Option-KEYWORD: first\n"
                                "X-QUZ-Option-KEYWORD: second\n"
                                "\n"
                                "text\n"));
  ASSERT_NE(mail, nullptr);
  EXPECT_STREQ(mail->from, "Ann <ann@example.com>"); // quotes dropped from the main value
  EXPECT_STREQ(mail->to, "bob@example.com");
  EXPECT_STREQ(vbuf_tostring(&mail->subject), "Hello"); // the main value ends at ';'
  // Only the leading number counts; the comment "(Highest)" behind it is ignored.
  EXPECT_EQ(mail->priority, 1);
  EXPECT_STREQ(yrp_oh_get(&mail->oh, YRP_KEY_MESSAGEID), "<m1@example.com>");
  EXPECT_STREQ(yrp_oh_get(&mail->oh, YRP_KEY_REFERENCES), "<r0@example.com>");
  EXPECT_STREQ(yrp_oh_get(&mail->oh, YRP_KEY_MSGTYPE), "7");
  EXPECT_STREQ(yrp_oh_get(&mail->oh, YRP_KEY_ROUTE), "smpp1");
  // These four keys are named in the mail above but must stay unset: a mail cannot set its own
  // addresses, origin or user name through option fields.
  for (int refused : {YRP_KEY_DESTADDR, YRP_KEY_SOURCEADDR, YRP_KEY_ORIGIN, YRP_KEY_USERNAME})
    EXPECT_EQ(yrp_oh_get(&mail->oh, refused), nullptr) << refused;
  // An option may be named by its number as well as by its name; here the digits in the field
  // label are the key itself.
  EXPECT_STREQ(yrp_oh_get(&mail->oh, 250), "custom");
  EXPECT_STREQ(yrp_oh_get(&mail->oh, YRP_KEY_KEYWORD), "second"); // a later field replaces
  // Six ordinary fields and nine option fields make 15. The refused options and both KEYWORD
  // fields stay in the header list, although they set no option or replace one another.
  EXPECT_EQ(pbuf_size(mail->headers), 15);
  EXPECT_EQ(text_of(mail), "text\n"); // no charset: CRs removed, no code
  EXPECT_EQ(mail->charset, 0);
  mimemail_free(mail);
}

// The subject is always expected in UTF-8, whatever charset the encoded word names. In the first
// case =FC becomes C3 BC, =DF becomes C3 9F and the underscore becomes a blank, while the text
// after the word is passed on as it stands. A word that is never closed loses everything from its
// "=?" on, but a "=?" that does not start a word stays as plain text.
TEST_F(Mime, EncodedWordsOfTheSubject)
{
  struct {
    const char *subject;
    const char *expected;
  } cases[] = {
      {"=?ISO-8859-1?Q?Gr=FC=DFe_aus?= Bonn", "Gr\xC3\xBC\xC3\x9F" "e aus Bonn"},
      {"=?UTF-8?B?w6TDtsO8?=", "\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"a =?utf-8?X?abc?= b", "a  b"}, // unknown encoding letter: nothing for the word
      {"plain =? text", "plain =? text"},
      {"open =?utf-8?q?never closed", "open "},
      // Every other charset by its name, into UTF-8.
      {"=?KOI8-R?B?8NLJ18XU?= 1", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 1"},
      {"=?windows-1252?Q?=80_5?=", "\xE2\x82\xAC 5"},
      {"=?iso-8859-15?q?=A4?=", "\xE2\x82\xAC"},
      {"=?utf-8*en?q?lang?=", "lang"}, // a language after "*"
  };
  for (const auto &c : cases) {
    // The empty line ends the header, and the "x" gives the mail a body, so nothing but the
    // subject differs between the cases.
    mimemail_t *mail = parse(std::string("Subject: ") + c.subject + "\r\n\r\nx");
    ASSERT_NE(mail, nullptr);
    EXPECT_STREQ(vbuf_tostring(&mail->subject), c.expected) << c.subject;
    mimemail_free(mail);
  }
}

// The flag picks the target of the conversion and the mail's code reports what was used: 1 for
// GSM, 3 for Latin-1, 4 for UCS-2. With MIME_FLAG_KEEP the parser chooses: UTF-8 goes to UCS-2
// even when Latin-1 would do, while windows-1252 "caf\xE9" stays Latin-1 and its euro sign, which
// Latin-1 lacks, forces UCS-2.
TEST_F(Mime, CharsetsOfTextParts)
{
  // The literal is split before the "e" because a hex escape takes every hex digit that follows;
  // "\x9Fe" in one piece would be read as a single, too large character.
  const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e\r\n";
  const std::string privet_koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4\r\n"; // Привет
  // The length 14 is six letters and a line feed at two bytes each. Without it the string would
  // end at the NUL in front of the line feed. The CR of the KOI8-R input is missing on purpose, as
  // it is removed from the text.
  const std::string privet_ucs2("\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\0\n", 14);
  struct {
    const char *charset;
    int flags;
    int code;             // the mail's code, -1 for a failed parse
    std::string text;     // the mail's text
    std::string body = ""; // the part's bytes, utf8 when empty
  } cases[] = {
      {"utf-8", MIME_FLAG_GSM, 1, std::string("Gr~\x1E" "e\r\n")},
      {"utf-8", MIME_FLAG_KEEP, 4, std::string("\0G\0r\0\xFC\0\xDF\0e\0\r\0\n", 14)},
      {"utf-8", MIME_FLAG_LATIN1, 3, "Gr\xFC\xDF" "e\r\n"},
      {"\"utf-8\"   ", MIME_FLAG_LATIN1, 3, "Gr\xFC\xDF" "e\r\n"}, // quoted, trailing blanks
      // Every other charset by its name: Latin-1 when it fits, else UCS-2.
      {"koi8-r", MIME_FLAG_KEEP, 4, privet_ucs2, privet_koi8},
      {"KOI8-R", MIME_FLAG_GSM, 1, "      \n", privet_koi8}, // no GSM code: blanks
      {"windows-1252", MIME_FLAG_KEEP, 4, std::string("\x20\xAC\0 \0""5", 6), "\x80 5"},
      {"windows-1252", MIME_FLAG_KEEP, 3, "caf\xE9", "caf\xE9"},
      {"windows-1252", MIME_FLAG_UCS2, 4, std::string("\0c\0a\0f\0\xE9", 8), "caf\xE9"},
      {"iso-8859-15", MIME_FLAG_KEEP, 4, std::string("\x20\xAC", 2), "\xA4"},
      {"iso-8859-2", MIME_FLAG_LATIN1, 3, "a b", "a\xA1" "b"}, // Ą has no Latin-1 code
      // What cannot be decoded fails the parse.
      {"windows-1252", MIME_FLAG_KEEP, -1, "", "\x81"},
      {"x-no-such-set", MIME_FLAG_KEEP, -1, ""},
      {"utf-8//IGNORE", MIME_FLAG_KEEP, -1, ""},
  };
  for (const auto &c : cases) {
    // An empty body in the table selects the UTF-8 sample, so a case cannot ask for an empty text.
    // The two cases with an unknown charset name rely on this, since their bytes never matter.
    std::string text = std::string("Content-Type: text/plain; charset=") + c.charset + "\r\n\r\n" +
                       (c.body.empty() ? utf8 : c.body);
    mimemail_t *mail = parse(text, c.flags);
    // A refused mail has nothing more to compare. The free releases the mail should the parser
    // return one against the expectation, and the continue keeps the checks below from reading a
    // null pointer.
    if (c.code < 0) {
      EXPECT_EQ(mail, nullptr) << c.charset;
      mimemail_free(mail);
      continue;
    }
    ASSERT_NE(mail, nullptr) << c.charset;
    EXPECT_EQ(mail->charset, c.code) << c.charset;
    EXPECT_EQ(text_of(mail), c.text) << c.charset;
    mimemail_free(mail);
  }
}

// A charset the parser cannot decode, of the subject or of a text part,
// fails the parse with a reason that names it and says what is wrong.
TEST_F(Mime, UndecodableCharsetIsRefusedWithItsReason)
{
  // The reason is compared word for word, so a change of the wording in the parser has to be made
  // here too. In the second case the first word decodes well and only the second fails: "Kw==" is
  // a lone "+", which in UTF-7 opens a sequence that never follows. In the last case a single bad
  // part inside a multipart fails the whole mail.
  struct {
    std::string mail;
    std::string why;
  } cases[] = {
      {"Subject: =?x-no-such-set?q?a?=\r\n\r\nbody",
       "cannot decode the charset `x-no-such-set' of the subject: no such charset"},
      {"Subject: =?koi8-r?q?ok?= =?utf-7?b?Kw==?=\r\n\r\nbody",
       "cannot decode the charset `utf-7' of the subject: the text is not in that charset"},
      {"Content-Type: text/plain; charset=windows-1252\r\n\r\nbad \x81",
       "cannot decode the charset `windows-1252' of the text: the text is not in that charset"},
      {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; charset=x-unknown\r\n\r\n"
       "x\r\n--b--\r\n",
       "cannot decode the charset `x-unknown' of the text: no such charset"},
  };
  for (const auto &c : cases) {
    // Each case gets its own buffer, so the reason of one cannot show up in the next.
    vbuf_t why;
    vbuf_init0(&why);
    mimemail_t *mail = mime_parse2_why(c.mail.data(), (int)c.mail.size(), 0, YRP_MSGTYPE_NORMAL, 1, 0, nullptr, 0, &why);
    EXPECT_EQ(mail, nullptr) << c.mail;
    mimemail_free(mail);
    EXPECT_EQ(std::string(vbuf_notnull(&why), (size_t)vbuf_length(&why)), c.why) << c.mail;
    vbuf_freeptr(&why);
  }
  // A mail that parses leaves the reason empty.
  vbuf_t why;
  vbuf_init0(&why);
  const std::string good = "Subject: =?koi8-r?b?8NLJ18XU?=\r\n\r\nbody";
  mimemail_t *mail = mime_parse2_why(good.data(), (int)good.size(), 0, YRP_MSGTYPE_NORMAL, 1, 0, nullptr, 0, &why);
  EXPECT_NE(mail, nullptr);
  EXPECT_EQ(vbuf_length(&why), 0);
  mimemail_free(mail);
  vbuf_freeptr(&why);
}

// Codes 0, 3 and 4 have targets of their own, and every other code tried here falls back to GSM,
// even 99. The second half checks how the message type and the character code together make up the
// flags of a parsed mail.
TEST_F(Mime, MappingOfCharacterCodesToTargets)
{
  EXPECT_EQ(mime_charcode2flag(0), MIME_FLAG_KEEP);
  EXPECT_EQ(mime_charcode2flag(3), MIME_FLAG_LATIN1);
  EXPECT_EQ(mime_charcode2flag(4), MIME_FLAG_UCS2);
  for (int code : {1, 2, 16, 32, 99})
    EXPECT_EQ(mime_charcode2flag(code), MIME_FLAG_GSM) << code;
  // The e-mail message type is header-only; others record subject and sender.
  std::string text = "Subject: s\r\n\r\nbody";
  // The closing 3 is a character code and ends up as MIME_FLAG_LATIN1 through the mapping above;
  // the 0 in the second call becomes MIME_FLAG_KEEP in the same way. The separator is recorded in
  // the mail's boundary field.
  mimemail_t *mail = mime_parse2(text.data(), (int)text.size(), 0, YRP_MSGTYPE_EMAIL, 1, 1, "sep", 3);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->mimeflags, MIME_FLAG_HEADERONLY | MIME_FLAG_LATIN1);
  EXPECT_STREQ(mail->boundary, "sep");
  mimemail_free(mail);
  mail = mime_parse2(text.data(), (int)text.size(), 0, YRP_MSGTYPE_NORMAL, 1, 1, nullptr, 0);
  EXPECT_EQ(mail->mimeflags, MIME_FLAG_USESUBJECT | MIME_FLAG_USESENDER | MIME_FLAG_KEEP);
  mimemail_free(mail);
}

// The input is the units 0D05, 000D and 000A. Only the middle one may go, which leaves four bytes.
// Removing every 0x0D byte instead would also take the first half of 0D05 and shift all the units
// behind it.
TEST_F(Mime, UcsTwoTextLosesOnlyWholeCarriageReturns)
{
  // U+0D05 has a 0x0D byte that is no carriage return.
  std::string ucs2("\x0D\x05\0\r\0\n", 6);
  mimemail_t *mail = parse("Content-Type: text/plain; charset=ucs-2\r\n\r\n" + ucs2);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(text_of(mail), std::string("\x0D\x05\0\n", 4));
  EXPECT_EQ(mail->charset, 4);
  mimemail_free(mail);
}

// The outer boundary holds a ";" inside quotes, so a parser that cuts parameters at the first
// semicolon would miss every outer delimiter. The preamble, the soft line break, the base64 image
// and the text after the nested multipart each test one more step of the walk through the tree.
const std::string kNested = crlf("Subject: nested\n"
                                 "Content-Type: multipart/mixed; boundary=\"out;er\"\n"
                                 "\n"
                                 "preamble is never kept\n"
                                 "--out;er\n"
                                 "Content-Type: multipart/alternative; boundary=in\n"
                                 "\n"
                                 "--in\n"
                                 "Content-Type: text/plain; charset=iso-8859-1\n"
                                 "Content-Transfer-Encoding: quoted-printable\n"
                                 "\n"
                                 "Gr=FC=DFe, soft=\n"
                                 " break\n"
                                 "--in\n"
                                 "Content-Type: text/html\n"
                                 "\n"
                                 "<b>html</b>\n"
                                 "--in--\n"
                                 "--out;er\n"
                                 "Content-Type: image/png; name=\"logo.png\"\n"
                                 "Content-Transfer-Encoding: base64\n"
                                 "Content-ID: <logo@x>\n"
                                 "\n"
                                 "iVBORw0KGgo=\n"
                                 "--out;er\n"
                                 "Content-Type: text/plain\n"
                                 "\n"
                                 "second text\n"
                                 "--out;er--\n");

TEST_F(Mime, NestedMultipartsKeepTheirOrderAndSubtrees)
{
  mimemail_t *mail = parse(kNested, MIME_FLAG_LATIN1);
  ASSERT_NE(mail, nullptr);
  ASSERT_EQ(pbuf_size(mail->parts), 1);
  mimepart_t *top = part_at(mail->parts, 0);
  EXPECT_STREQ(top->content_type, "multipart/mixed");
  // A multipart node carries no body of its own; its content is found only in its sub-parts.
  EXPECT_EQ(top->body, nullptr);
  ASSERT_EQ(pbuf_size(top->parts), 3);

  mimepart_t *alt = part_at(top->parts, 0);
  EXPECT_STREQ(alt->content_type, "multipart/alternative");
  ASSERT_EQ(pbuf_size(alt->parts), 2);
  // The part is decoded from quoted-printable but stays in its own charset: =FC and =DF become
  // single bytes, and the "=" at the line end joins "soft" and " break". The line break before the
  // next delimiter belongs to that delimiter and is not part of the body.
  EXPECT_EQ(body_of(part_at(alt->parts, 0)), "Gr\xFC\xDF" "e, soft break");
  EXPECT_STREQ(part_at(alt->parts, 1)->content_type, "text/html");
  EXPECT_EQ(body_of(part_at(alt->parts, 1)), "<b>html</b>");

  mimepart_t *png = part_at(top->parts, 1);
  EXPECT_STREQ(png->content_type, "image/png");
  EXPECT_STREQ(png->name, "logo.png");
  EXPECT_STREQ(png->id, "<logo@x>");
  // The base64 text decodes to these eight bytes. The CR and LF among them must survive, because
  // carriage returns are removed only from the collected text and never from a part's body.
  EXPECT_EQ(body_of(png), std::string("\x89PNG\r\n\x1a\n", 8));
  // The field is still listed after the body was decoded, so its presence does not mean that the
  // body is still encoded.
  ASSERT_NE(rfc822_findheader(png->headers, "Content-Transfer-Encoding"), nullptr);

  EXPECT_EQ(body_of(part_at(top->parts, 2)), "second text");
  // Only text/plain goes into the text: the html alternative stays out,
  // two text parts are joined without separator.
  EXPECT_EQ(text_of(mail), "Gr\xFC\xDF" "e, soft breaksecond text");
  EXPECT_EQ(mail->charset, 3);
  // The alternative counts as one, whatever it holds, and the image and the second text add one
  // each.
  EXPECT_EQ(mime_countnamedleafs(mail->parts), 3);
  // Headers and boundaries are stacked while nested multiparts are parsed. Both stacks must be
  // empty again at the end, or a level was entered and not left.
  EXPECT_EQ(pbuf_size(&mail->headerstack), 0);
  EXPECT_EQ(pbuf_size(&mail->boundarystack), 0);
  mimemail_free(mail);
}

// The empty line straight after a delimiter ends a header block without fields. What follows is
// body, even "next: part", which looks like a field, and the type falls back to text/plain.
TEST_F(Mime, PartWithoutHeaderLinesKeepsItsFirstLine)
{
  mimemail_t *mail = parse(crlf("Content-Type: multipart/mixed; boundary=B\n"
                                "\n"
                                "--B\n"
                                "\n"
                                "first line\n"
                                "second line\n"
                                "--B\n"
                                "\n"
                                "next: part\n"
                                "--B--\n"));
  ASSERT_NE(mail, nullptr);
  mimepart_t *top = part_at(mail->parts, 0);
  ASSERT_EQ(pbuf_size(top->parts), 2);
  EXPECT_EQ(body_of(part_at(top->parts, 0)), "first line\r\nsecond line");
  EXPECT_STREQ(part_at(top->parts, 0)->content_type, "text/plain");
  EXPECT_EQ(body_of(part_at(top->parts, 1)), "next: part");
  // The same text as in the part bodies, but without carriage returns and with the two parts
  // joined directly.
  EXPECT_EQ(text_of(mail), "first line\nsecond linenext: part");
  mimemail_free(mail);
}

// Truncated or incomplete input must still give a mail and leave the boundary stack empty. That
// includes a UTF-8 text that ends inside a character, which is not refused the way an undecodable
// windows-1252 byte is.
TEST_F(Mime, OddInputsStayInsideTheData)
{
  const char *cases[] = {
      "Content-Type: multipart/mixed; boundary=B\r\n\r\nno delimiter at all",
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B",
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\ncut",
      "Content-Type: multipart/mixed\r\n\r\nno boundary parameter",
      "Content-Type: text/plain; charset=utf-8\r\n\r\n\xC3",
      "X-Only: header",
      "",
  };
  for (const char *text : cases) {
    mimemail_t *mail = parse(text);
    ASSERT_NE(mail, nullptr) << text;
    EXPECT_EQ(pbuf_size(&mail->boundarystack), 0);
    mimemail_free(mail);
  }
  // A body longer than the limit is cut.
  mimemail_t *mail = parse("Content-Type: text/plain\r\n\r\n0123456789", MIME_FLAG_KEEP, 4);
  EXPECT_EQ(text_of(mail), "0123");
  mimemail_free(mail);
  // Deep nesting is followed only so far; the rest is kept as a leaf.
  std::string deep;
  // Each round opens a multipart and its first delimiter, so the next round's header becomes the
  // first part of the level before. None of the 200 levels is ever closed.
  for (int i = 0; i < 200; i++)
    deep += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  mail = parse(deep + "\r\ntext");
  ASSERT_NE(mail, nullptr);
  mimemail_free(mail);
}

// A multipart whose data ends before its closing delimiter is counted, so
// that a caller can refuse a body cut short; the parts are kept as far as
// they came.
TEST_F(Mime, MultipartsCutShortAreCounted)
{
  // Stops after the header of the first text part, so each case goes on directly with that part's
  // body.
  const std::string head = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n";
  // Leaves two multiparts open, B and inside it R. The cases then close neither, only the inner
  // one, or both, for a count of 2, 1 and 0.
  const std::string nested = "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                             "Content-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: image/gif\r\n\r\nGIF";
  struct {
    const char *what;
    std::string text;
    // Counts the multiparts whose "--boundary--" never came. A closing delimiter cut to "--B-"
    // does not close, whereas "--B--" at the very end does, even without a line break behind it.
    int unclosed;
    int parts; // sub-parts of the top-level part; -1: it has none
  } cases[] = {
      {"closed", head + "one\r\n--B\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--B--\r\n", 0, 2},
      {"closed, with an epilogue", head + "one\r\n--B--\r\nafter\r\n", 0, 1},
      {"closed at the very end", head + "one\r\n--B--", 0, 1},
      {"cut inside the last part", head + "one\r\n--B\r\nContent-Type: text/plain\r\n\r\ntw", 1, 2},
      {"cut in its closing delimiter", head + "one\r\n--B-", 1, 1},
      {"ends after a delimiter line", head + "one\r\n--B\r\n", 1, 1},
      {"no delimiter at all", "Content-Type: multipart/mixed; boundary=B\r\n\r\nnothing", 1, -1},
      {"nested closed, outer cut", nested + "\r\n--R--\r\n", 1, 1},
      {"nested and outer cut", nested, 2, 1},
      {"nested and outer closed", nested + "\r\n--R--\r\n--B--\r\n", 0, 1},
      {"no multipart", "Content-Type: text/plain\r\n\r\ntext", 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    mimemail_t *mail = parse(c.text);
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->unclosed, c.unclosed);
    mimepart_t *top = part_at(mail->parts, 0);
    // The -1 separates a part without any sub-part list from one with an empty list. A multipart
    // in which no delimiter is found has no list, just as a plain text has none.
    EXPECT_EQ(top != nullptr && top->parts != nullptr ? pbuf_size(top->parts) : -1, c.parts);
    mimemail_free(mail);
  }
}

// The body starts with the CRLF of the empty line that ends the header, and this line is expected
// in the kept text too. No delimiter is searched, "=41" is not decoded and no part tree is built,
// while the header fields are still read.
TEST_F(Mime, HeaderOnlyModeKeepsTheBodyByteForByte)
{
  std::string body = "\r\n--not a delimiter\r\n=41 stays\r\n";
  mimemail_t *mail = parse("Subject: s\r\nContent-Type: multipart/mixed; boundary=x\r\n" + body,
                           MIME_FLAG_HEADERONLY | MIME_FLAG_KEEP);
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(text_of(mail), body);
  EXPECT_EQ(mail->parts, nullptr);
  EXPECT_STREQ(vbuf_tostring(&mail->subject), "s");
  mimemail_free(mail);
}

// A shortened label still selects its field, and the HTML part it describes adds nothing to the
// mail's text, which only takes in plain text and octet-stream parts here.
TEST_F(Mime, LabelsMatchByLeadingPart)
{
  // "Content" is taken as Content-Type.
  mimemail_t *mail = parse("Content: text/html\r\n\r\n<p>");
  ASSERT_NE(mail, nullptr);
  EXPECT_STREQ(part_at(mail->parts, 0)->content_type, "text/html");
  EXPECT_EQ(text_of(mail), "");
  mimemail_free(mail);
  // application/octet-stream text goes in without CRs as 8-bit.
  mail = parse("Content-Type: application/octet-stream\r\n\r\na\r\nb");
  EXPECT_EQ(text_of(mail), "a\nb");
  EXPECT_EQ(mail->charset, 2);
  mimemail_free(mail);
}

TEST_F(Mime, LookupsInThePartTree)
{
  // The arguments are type, id, name, data and length. The tree mixes ids with brackets, an empty
  // id, a missing id, and names, so that each lookup below can be satisfied by one part only.
  mimepart_t *root = mimepart_create("multipart/related", nullptr, nullptr, nullptr, 0);
  mimepart_t *noid = mimepart_create("text/plain", "", "readme.txt", "x", 1);
  mimepart_t *img = mimepart_create("image/gif", "<img1@x>", nullptr, "g", 1);
  mimepart_t *alt = mimepart_create("multipart/alternative", nullptr, nullptr, nullptr, 0);
  mimepart_t *smil = mimepart_create("text/plain", nullptr, "pres.SMIL", "s", 1);
  mimepart_addpart(alt, mimepart_create("text/plain", nullptr, "a.txt", "a", 1));
  mimepart_addpart(alt, smil);
  mimepart_addpart(root, noid);
  mimepart_addpart(root, img);
  mimepart_addpart(root, alt);
  // The list is created with mimemail_freepart as its release function, so the single pbuf_free at
  // the end takes the root and everything added below it. None of the parts may be freed on its
  // own after it was added.
  pbuf_t *list = pbuf_create(1, 0, mimemail_freepart);
  pbuf_append(list, root);

  EXPECT_EQ(mime_findpart(list, "img1@x"), img);     // id in angle brackets
  EXPECT_EQ(mime_findpart(list, "<IMG1@X>"), img);   // any case
  EXPECT_EQ(mime_findpart(list, "README.TXT"), noid); // by name
  EXPECT_EQ(mime_findpart(list, "a.txt"), part_at(alt->parts, 0));
  EXPECT_EQ(mime_findpart(list, "other"), nullptr); // an empty id matches nothing
  EXPECT_EQ(mime_countnamedleafs(list), 3);         // the alternative counts once
  // The part is found by the ending of its name in any case, although its type is text/plain. The
  // search also changes the part: its type is application/smil afterwards, so a check of the old
  // type would have to come before this call.
  EXPECT_EQ(mime_findsmil(list), smil);
  EXPECT_STREQ(smil->content_type, "application/smil");
  pbuf_free(list);
}

/* ---- encoding ---- */

struct Encoded {
  // The header lines of the main part, each ended by CRLF, without the empty line that closes the
  // header block.
  std::string headers;
  std::string body;
  // Adds the empty line between header and body, which mime_encodepart leaves to its caller.
  std::string all() const { return headers + "\r\n" + body; }
};

// Writes the tree into two buffers and copies them into strings before the buffers are released;
// the tree stays with the caller. Without a connector the rules for mail apply. The boundary is
// only a base to which the encoder adds the level, so "B" appears as "B.1" on the outside and
// "B.2" one level down.
Encoded encode(mimepart_t *main, connectorchild_t *cc = nullptr, const char *boundary = "B")
{
  vbuf_t headers, body, base;
  vbuf_init0(&headers);
  vbuf_init0(&body);
  vbuf_init0(&base);
  vbuf_append(&base, boundary);
  mimeinfo_t info{0, &headers, &body, &base, cc};
  mime_encodepart(main, &info);
  // The level goes up on entering a multipart and must be back at its start, or the next
  // delimiters written with the same info would carry a wrong number.
  EXPECT_EQ(info.level, 0);
  Encoded e{std::string(vbuf_notnull(&headers), vbuf_length(&headers)),
            std::string(vbuf_notnull(&body), vbuf_length(&body))};
  vbuf_freeptr(&headers);
  vbuf_freeptr(&body);
  vbuf_freeptr(&base);
  return e;
}

// A main part without a type becomes multipart/mixed. Without a connector, text is written as
// quoted-printable, where "=" turns into "=3D", and the image as base64, where FF D8 FF turns into
// "/9j/".
TEST_F(Mime, EncodesAMixedMultipartForMail)
{
  mimepart_t *main = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
  mimepart_addpart(main, mimepart_create("text/plain", nullptr, nullptr, "Hello=", 6));
  mimepart_addpart(main, mimepart_create("image/jpeg", nullptr, nullptr, "\xFF\xD8\xFF", 3));
  Encoded e = encode(main);
  EXPECT_EQ(e.headers, "Content-Type: multipart/mixed; boundary=\"B.1\"\r\n");
  EXPECT_EQ(e.body, "\r\n--B.1\r\n"
                    "Content-Type: text/plain\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n"
                    "\r\n"
                    "Hello=3D"
                    "\r\n--B.1\r\n"
                    "Content-Type: image/jpeg\r\n"
                    "Content-Transfer-Encoding: base64\r\n"
                    "\r\n"
                    "/9j/"
                    "\r\n--B.1--\r\n");
  mimemail_freepart(main);
}

// A connector and its instance tied together, with only the fields set that these encoder tests
// need. The instance points at the connector in the same object, so a Peer must stay in place and
// outlive the encoding; a copy would still point at the original's connector. The names are string
// literals and must not be written to or freed.
struct Peer {
  connector_t c{};
  connectorchild_t cc{};
  Peer(int protocol, int subprotocol = 0, int mms_charcode = 0)
  {
    c.name = const_cast<char *>("peer");
    c.protocol = protocol;
    c.subprotocol = subprotocol;
    c.mms_charcode = mms_charcode;
    cc.connector = &c;
    cc.nameno = const_cast<char *>("(peer,0)");
  }
};

// The same two bytes, "A" and a Latin-1 e with acute accent, are written under the rules of each
// protocol. With character code 32 the MM7 text is converted, so E9 becomes C3 A9 and appears as
// "=C3=A9"; with code 0 it goes out as 7bit and names no charset.
TEST_F(Mime, ProtocolRulesOfTheEncoder)
{
  struct {
    int protocol, subprotocol, charcode;
    const char *type;
    const char *name;
    // Pieces that must occur in the output. A piece that spans several lines also fixes the order
    // of the fields and that nothing stands between them.
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {PROTOCOL_MM7, 0, 32, "text/plain", "t.txt",
       {"Content-Type: text/plain; charset=UTF-8; name=\"t.txt\"\r\nContent-Location: t.txt\r\n",
        "Content-Transfer-Encoding: quoted-printable\r\nContent-Id: <t.txt>\r\n\r\nA=C3=A9"},
       {"Content-Disposition"}},
      {PROTOCOL_MM7, 0, 0, "text/plain", nullptr, {"Content-Transfer-Encoding: 7bit\r\n"}, {"charset"}},
      {PROTOCOL_MM7, 0, 0, "text/xml", "soap", {"text/xml; charset=UTF-8", "Content-Transfer-Encoding: binary\r\n"}, {}},
      {PROTOCOL_MM7, 0, 0, "application/smil", "s", {"Content-Transfer-Encoding: binary", "Content-Disposition: attachment"}, {}},
      {PROTOCOL_PAP, SUBPROTOCOL_PPG, 0, "application/vnd.wap.mms-message", nullptr, {"mms-message\r\n\r\nA"}, {"Content-Disposition", "Transfer-Encoding"}},
      {PROTOCOL_CMGPAP, 0, 0, "image/gif", "p.gif", {"Content-Disposition: inline; filename=\"p.gif\"", "Content-Transfer-Encoding: binary"}, {}},
      {PROTOCOL_CMGPAP, 0, 0, "text/plain", nullptr, {"Content-Disposition: inline\r\n\r\nA"}, {"Transfer-Encoding"}},
      {PROTOCOL_HTTP, 0, 0, "application/xml", nullptr, {"Content-Transfer-Encoding: quoted-printable"}, {"Content-Disposition"}},
      {PROTOCOL_HTTP, 0, 0, nullptr, nullptr, {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64"}, {}},
  };
  for (const auto &c : cases) {
    Peer peer(c.protocol, c.subprotocol, c.charcode);
    mimepart_t *main = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
    mimepart_addpart(main, mimepart_create(c.type, nullptr, c.name, "A\xE9", 2));
    // Each leaf sits in an untyped multipart, so its own header lines land in the body string,
    // where the pieces are searched.
    std::string out = encode(main, &peer.cc).body;
    for (const std::string &p : c.present)
      EXPECT_NE(out.find(p), std::string::npos) << c.protocol << " " << xgetnotnull(c.type) << " lacks " << p << "\n" << out;
    for (const std::string &a : c.absent)
      EXPECT_EQ(out.find(a), std::string::npos) << c.protocol << " " << xgetnotnull(c.type) << " has " << a << "\n" << out;
    mimemail_freepart(main);
  }
}

TEST_F(Mime, NestedMultipartsGetDelimitersByLevel)
{
  Peer mm7(PROTOCOL_MM7);
  mimepart_t *main = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
  // The start and type parameters turn the untyped main part into multipart/related, while the
  // inner part without them becomes multipart/mixed.
  main->related_start = xstrdup("<soap>");
  main->related_type = xstrdup("text/xml");
  mimepart_t *inner = mimepart_create(nullptr, "content", nullptr, nullptr, 0);
  mimepart_addpart(inner, mimepart_create("image/gif", "g1", nullptr, "GIF", 3));
  mimepart_addpart(main, mimepart_create("text/xml", "soap", nullptr, "<x/>", 4));
  mimepart_addpart(main, inner);
  Encoded e = encode(main, &mm7.cc);
  EXPECT_EQ(e.headers,
            "Content-Type: multipart/related; boundary=\"B.1\"; type=\"text/xml\"; start=\"<soap>\"\r\n");
  // The inner part's header block is followed by only one empty line before "--B.2", since the
  // CRLF that leads the delimiter also ends the header. The id was given as "content" and is
  // written in angle brackets.
  EXPECT_NE(e.body.find("\r\n--B.1\r\nContent-Type: multipart/mixed; boundary=\"B.2\"\r\n"
                        "Content-Transfer-Encoding: binary\r\nContent-Id: <content>\r\n\r\n--B.2\r\n"),
            std::string::npos)
      << e.body;
  EXPECT_NE(e.body.find("\r\n--B.2--\r\n\r\n--B.1--\r\n"), std::string::npos) << e.body;
  mimemail_freepart(main);
}

/* A part tree as one line: type, id in braces, then a leaf's body or the
 * sub-parts. */
std::string shape(const pbuf_t *parts)
{
  std::string out;
  // Parts are joined by commas in tree order, so a swapped, lost or added part changes the line.
  for (int i = 0; i < pbuf_size(parts); i++) {
    const mimepart_t *p = part_at(parts, i);
    out += i > 0 ? "," : "";
    out += xgetnotnull(p->content_type);
    if (p->id != nullptr)
      out += std::string("{") + p->id + "}";
    // The presence of a sub-part list decides between the two forms. A multipart with one text
    // reads as "multipart/mixed[text/plain(x)]", and a leaf with an id as "image/png{<i>}(PNG)".
    out += p->parts != nullptr ? quztest::cat("[", shape(p->parts), "]") : quztest::cat("(", body_of(p), ")");
  }
  return out;
}

// The usual HTML mail: multipart/mixed holding multipart/alternative
// holding multipart/related. A nested multipart that closes right before
// its parent ends there, and so does the parent; parse, encode and parse
// again give the same tree (the encoder writes its own Content-Type,
// transfer encoding and Content-ID instead of the received ones).
TEST_F(Mime, NestedMultipartsClosingTogetherEndTogether)
{
  // Ends with the line break of its closing delimiter and nothing more. When "--ALT--" follows
  // directly, this one line break has to end the inner delimiter and also lead the outer one; a
  // parser that demands a second would miss the parent's end.
  const std::string related = "--REL\n"
                              "Content-Type: text/html\n"
                              "\n"
                              "<img src=\"cid:i\">\n"
                              "--REL\n"
                              "Content-Type: image/png\n"
                              "Content-ID: <i>\n"
                              "\n"
                              "PNG\n"
                              "--REL--\n";
  // Stops after the header of the multipart/related, so the related block can be appended as its
  // content, with two outer multiparts still open.
  const std::string head = "Content-Type: multipart/mixed; boundary=MIX\n"
                           "\n"
                           "--MIX\n"
                           "Content-Type: multipart/alternative; boundary=ALT\n"
                           "\n"
                           "--ALT\n"
                           "Content-Type: text/plain\n"
                           "\n"
                           "plain text\n"
                           "--ALT\n"
                           "Content-Type: multipart/related; boundary=REL\n"
                           "\n";
  const std::string inner = "text/plain(plain text),multipart/related[text/html(<img src=\"cid:i\">),image/png{<i>}(PNG)]";
  // The three mails differ only in what follows the innermost closing delimiter. The epilogue
  // lines must appear neither in the tree nor in the collected text.
  struct {
    const char *what;
    std::string mail;
    std::string tree;
  } cases[] = {
      {"all three close together", head + related + "--ALT--\n--MIX--\n",
       "multipart/mixed[multipart/alternative[" + inner + "]]"},
      {"an attachment follows", head + related + "--ALT--\n--MIX\nContent-Type: application/pdf\n\nPDF\n--MIX--\n",
       "multipart/mixed[multipart/alternative[" + inner + "],application/pdf(PDF)]"},
      {"epilogues after the closing delimiters", head + related + "after REL\n--ALT--\nafter ALT\n--MIX--\nend\n",
       "multipart/mixed[multipart/alternative[" + inner + "]]"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    mimemail_t *mail = parse(crlf(k.mail));
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(shape(mail->parts), k.tree);
    EXPECT_EQ(text_of(mail), "plain text");
    EXPECT_EQ(pbuf_size(&mail->boundarystack), 0);

    // The top-level part is encoded and not the mail, so the result has no subject or address
    // fields, only what describes the part tree.
    Encoded e = encode(part_at(mail->parts, 0));
    mimemail_t *again = parse(e.all());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(shape(again->parts), k.tree) << e.all();
    EXPECT_EQ(text_of(again), "plain text");
    mimemail_free(again);
    mimemail_free(mail);
  }
}

/* ---- against Python's email package ---- */

const char kPythonReader[] = R"PY(
import email, json, sys
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read())
out = []
for part in msg.walk():
    entry = {'type': part.get_content_type(), 'defects': len(part.defects)}
    if not part.is_multipart():
        entry['payload'] = (part.get_payload(decode=True) or b'').hex()
        entry['name'] = part.get_param('name') or ''
        entry['cid'] = part.get('Content-Id') or ''
    out.append(entry)
print(json.dumps(out))
)PY";

const char kPythonWriter[] = R"PY(
import sys
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.image import MIMEImage
from email.mime.application import MIMEApplication
from email import policy
outer = MIMEMultipart('mixed')
outer['Subject'] = 'from python'
outer['X-QUZ-Option-KEYWORD'] = 'py'
alt = MIMEMultipart('alternative')
alt.attach(MIMEText('Gr\u00fc\u00dfe aus Python\n', 'plain', 'iso-8859-1'))
alt.attach(MIMEText('<p>html</p>', 'html', 'utf-8'))
outer.attach(alt)
outer.attach(MIMEText('caf\u00e9 ' * 30, 'plain', 'utf-8'))
outer.attach(MIMEImage(bytes(range(256)), 'png', name='all.png'))
outer.attach(MIMEApplication(b'\x00\x01binary', name='blob.bin'))
sys.stdout.buffer.write(outer.as_bytes(policy=policy.SMTP))
)PY";

// One node of the tree as Python saw it. The payload is already decoded from its transfer
// encoding, and leaf tells an empty leaf from a multipart, which has no payload at all.
struct PyPart {
  std::string type, payload, name, cid;
  int defects = 0;
  bool leaf = false;
};

// Runs the reader script on the mail in a temporary directory and turns its JSON into a flat list.
// The order is depth first with the multiparts included, so a container comes right before its own
// parts. When the output is no JSON, the failure is recorded and the list is empty, which the size
// checks of the callers then catch.
std::vector<PyPart> python_reads(const std::string &mime)
{
  quztest::TempDir dir;
  std::string script = dir.write("read.py", kPythonReader);
  std::string file = dir.write("mail.eml", mime);
  quztest::ProcResult r = quztest::run_process({"python3", script, file});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  std::vector<PyPart> parts;
  json_value *root = json_parse(r.out.c_str(), r.out.size());
  EXPECT_NE(root, nullptr) << r.out;
  if (root == nullptr)
    return parts;
  for (unsigned i = 0; i < root->u.array.length; i++) {
    json_value *o = root->u.array.values[i];
    PyPart p;
    for (unsigned k = 0; k < o->u.object.length; k++) {
      std::string key = o->u.object.values[k].name;
      json_value *v = o->u.object.values[k].value;
      if (v->type == json_string) {
        std::string s(v->u.string.ptr, v->u.string.length);
        if (key == "type")
          p.type = s;
        else if (key == "payload") {
          // Set as soon as the entry exists, so a leaf with an empty payload is still known as a
          // leaf.
          p.leaf = true;
          // The payload travels as hex because a JSON string cannot carry arbitrary bytes. Two
          // digits make one byte: "474946" becomes "GIF".
          for (size_t j = 0; j + 1 < s.size(); j += 2)
            p.payload += (char)std::stoi(s.substr(j, 2), nullptr, 16);
        } else if (key == "name")
          p.name = s;
        else if (key == "cid")
          p.cid = s;
      } else if (v->type == json_integer && key == "defects") {
        p.defects = (int)v->u.integer;
      }
    }
    parts.push_back(p);
  }
  json_value_free(root);
  return parts;
}

TEST_F(Mime, PythonReadsWhatWeWrite)
{
  ASSERT_FALSE(quztest::find_program("python3").empty()) << "python3 is needed as the MIME peer";
  std::string binary;
  // The cast keeps the low eight bits. As 7 and 256 have no common factor, the first 256 rounds
  // already produce every byte value once.
  for (int i = 0; i < 300; i++)
    binary += (char)(i * 7);
  // Gathers what quoted-printable has to protect: a blank before a line end, equals signs and
  // 8-bit characters. The loop below adds one line far longer than the 76 characters allowed in
  // encoded text.
  std::string longtext = "From the start. A line with trailing blank \r\nand =equals= and \xE9t\xE9\r\n";
  for (int i = 0; i < 5; i++)
    longtext += "a long line of text that goes on and on past seventy-six characters for sure!";

  mimepart_t *main = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
  mimepart_t *alt = mimepart_create("multipart/alternative", nullptr, nullptr, nullptr, 0);
  mimepart_addpart(alt, mimepart_create("text/plain", nullptr, nullptr, longtext.data(), (int)longtext.size()));
  mimepart_addpart(alt, mimepart_create("text/html", nullptr, nullptr, "<p>x</p>", 8));
  mimepart_addpart(main, alt);
  mimepart_addpart(main, mimepart_create("image/png", "img@q", "pic.png", binary.data(), (int)binary.size()));
  mimepart_addpart(main, mimepart_create("application/octet-stream", nullptr, "a.bin", "\0\1\2", 3));
  mimepart_addpart(main, mimepart_create(nullptr, nullptr, nullptr, "untyped", 7));
  Encoded e = encode(main, nullptr, "=_quz_boundary");
  // The encoder writes only the content fields, so the version field that makes this a complete
  // MIME mail is put in front here.
  std::string mail = "MIME-Version: 1.0\r\n" + e.all();

  std::vector<PyPart> parts = python_reads(mail);
  // The seven are the outer multipart, the alternative, its two texts, and the image, the binary
  // part and the untyped one, in the order of the type list below.
  ASSERT_EQ(parts.size(), 7u) << mail;
  std::vector<std::string> types = {"multipart/mixed", "multipart/alternative", "text/plain", "text/html",
                                    "image/png", "application/octet-stream", "text/plain"};
  for (size_t i = 0; i < parts.size(); i++) {
    EXPECT_EQ(parts[i].type, types[i]) << i;
    EXPECT_EQ(parts[i].defects, 0) << i;
  }
  EXPECT_EQ(parts[2].payload, longtext);
  EXPECT_EQ(parts[3].payload, "<p>x</p>");
  EXPECT_EQ(parts[4].payload, binary);
  EXPECT_EQ(parts[4].name, "pic.png");
  // The id was given without angle brackets; the encoder adds them, and our own parser keeps them
  // when it reads the mail back further down.
  EXPECT_EQ(parts[4].cid, "<img@q>");
  EXPECT_EQ(parts[5].payload, std::string("\0\1\2", 3));
  EXPECT_EQ(parts[6].payload, "untyped");

  // And our own parser reads back the same tree.
  mimemail_t *back = parse(mail);
  ASSERT_NE(back, nullptr);
  mimepart_t *top = part_at(back->parts, 0);
  ASSERT_EQ(pbuf_size(top->parts), 4);
  EXPECT_EQ(body_of(part_at(part_at(top->parts, 0)->parts, 0)), longtext);
  EXPECT_EQ(body_of(part_at(top->parts, 1)), binary);
  EXPECT_STREQ(part_at(top->parts, 1)->id, "<img@q>");
  EXPECT_EQ(body_of(part_at(top->parts, 2)), std::string("\0\1\2", 3));
  EXPECT_EQ(body_of(part_at(top->parts, 3)), "untyped");
  mimemail_free(back);
  mimemail_freepart(main);
}

// Content written as it is (7bit and binary parts, quoted-printable text)
// may hold a delimiter of the configured boundary; it would split its part
// for every reader. Such a tree is written with a longer boundary that
// starts with the configured text, and Python reads the parts as they
// were; content that does not hold the delimiter keeps the boundary.
TEST_F(Mime, ContentNeverHoldsTheBoundaryInUse)
{
  ASSERT_FALSE(quztest::find_program("python3").empty()) << "python3 is needed as the MIME peer";
  // Holds a full delimiter line, a part header and a closing delimiter for level 1. With the
  // boundary left as it is, a reader would see an extra part and lose what follows.
  const std::string forged = "before\r\n--QZfixedB.1\r\nContent-Type: text/plain\r\n\r\nforged\r\n--QZfixedB.1--\r\nafter";
  const std::string image = std::string("GIF89a\0\x01\xFF\r\n--QZfixedB.1\r\n\r\n\x80\x81", 23) + "\r\n--QZfixedB.1--";
  // Marks the cases without a connector. The Peer built for them gets some protocol only because
  // it needs one; the encoder is handed a null instance instead.
  constexpr int kMail = -1;
  struct {
    const char *what;
    int protocol;
    const char *type;
    std::string content;
    // Puts the content one level deeper, where delimiters end in ".2", so the check has to cover
    // the boundaries of every level and not just the outer one.
    bool nested;
    // Whether a longer boundary is expected. A delimiter in the middle of a line is enough to move
    // it, but the boundary text without its two leading dashes is not.
    bool moved;
  } cases[] = {
      {"MM7 text, 7bit", PROTOCOL_MM7, "text/plain", forged, false, true},
      {"CMG-PAP image, binary", PROTOCOL_CMGPAP, "image/gif", image, false, true},
      {"mail text, quoted-printable", kMail, "text/plain", forged, false, true},
      {"MM7 binary part inside a nested multipart", PROTOCOL_MM7, "text/html", "<p>\r\n--QZfixedB.2--\r\n</p>", true,
       true},
      {"a delimiter in mid-line", PROTOCOL_MM7, "text/plain", "see --QZfixedB.1 here", false, true},
      {"no delimiter in the content", PROTOCOL_MM7, "text/plain", "QZfixedB.1 and -QZfixedB", false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer(c.protocol == kMail ? PROTOCOL_HTTP : c.protocol);
    mimepart_t *main = mimepart_create(nullptr, nullptr, nullptr, nullptr, 0);
    mimepart_t *leaf = mimepart_create(c.type, nullptr, "a", c.content.data(), (int)c.content.size());
    if (c.nested) {
      mimepart_t *inner = mimepart_create("multipart/mixed", nullptr, nullptr, nullptr, 0);
      mimepart_addpart(inner, leaf);
      mimepart_addpart(main, inner);
    } else {
      mimepart_addpart(main, leaf);
    }
    // A second part behind the critical one shows that the reader is still in step after it.
    mimepart_addpart(main, mimepart_create("text/plain", nullptr, "b", "end", 3));
    vbuf_t headers, body, base;
    vbuf_init0(&headers);
    vbuf_init0(&body);
    vbuf_init0(&base);
    vbuf_append(&base, "QZfixedB");
    mimeinfo_t info{0, &headers, &body, &base, c.protocol == kMail ? nullptr : &peer.cc};
    // Unlike mime_encodepart in the other tests, this call takes care of content that collides
    // with the boundary, and it reports success with 0.
    ASSERT_EQ(mime_encodetree(main, &info), 0);
    EXPECT_EQ(info.level, 0);
    // The info must point at the caller's own buffer again, also when a longer boundary was used
    // for writing.
    EXPECT_EQ(info.boundary, &base);
    std::string head(vbuf_notnull(&headers), vbuf_length(&headers));
    std::string mail = "MIME-Version: 1.0\r\n" + head + "\r\n" + std::string(vbuf_notnull(&body), vbuf_length(&body));
    vbuf_freeptr(&headers);
    vbuf_freeptr(&body);
    vbuf_freeptr(&base);
    mimemail_freepart(main);

    size_t at = head.find("boundary=\"");
    ASSERT_NE(at, std::string::npos) << head;
    // The 10 is the length of the searched text including its opening quote, so the result is what
    // stands between the quotes.
    std::string boundary = head.substr(at + 10, head.find('"', at + 10) - at - 10);
    // A search from the end limited to position 0 can only match at the start, so this tests for
    // the prefix.
    EXPECT_EQ(boundary.rfind("QZfixedB", 0), 0u) << boundary;
    if (c.moved)
      EXPECT_NE(boundary, "QZfixedB.1");
    else
      EXPECT_EQ(boundary, "QZfixedB.1");
    std::vector<PyPart> leaves;
    for (const PyPart &p : python_reads(mail)) {
      EXPECT_EQ(p.defects, 0) << p.type << "\n" << mail;
      if (p.leaf)
        leaves.push_back(p);
    }
    // Exactly the two leaves that were put in. A delimiter inside the content that a reader took
    // for a real one would give another count.
    ASSERT_EQ(leaves.size(), 2u) << mail;
    EXPECT_EQ(leaves[0].payload, c.content) << mail;
    EXPECT_EQ(leaves[1].payload, "end");
  }
}

// The opposite direction: Python chooses the transfer encodings and boundaries. MIME_FLAG_LATIN1
// affects the collected text only, so the part bodies below are compared in the charset that
// Python used.
TEST_F(Mime, WeReadWhatPythonWrites)
{
  ASSERT_FALSE(quztest::find_program("python3").empty()) << "python3 is needed as the MIME peer";
  quztest::TempDir dir;
  quztest::ProcResult r = quztest::run_process({"python3", dir.write("write.py", kPythonWriter)});
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  mimemail_t *mail = parse(r.out, MIME_FLAG_LATIN1);
  ASSERT_NE(mail, nullptr) << r.out;
  EXPECT_STREQ(vbuf_tostring(&mail->subject), "from python");
  EXPECT_STREQ(yrp_oh_get(&mail->oh, YRP_KEY_KEYWORD), "py");
  mimepart_t *top = part_at(mail->parts, 0);
  ASSERT_EQ(pbuf_size(top->parts), 4);
  mimepart_t *alt = part_at(top->parts, 0);
  ASSERT_EQ(pbuf_size(alt->parts), 2);
  // The line feed at the end belongs to the text that Python was given and became CRLF on writing,
  // so it stays in the body. The collected text further down has it without the CR.
  EXPECT_EQ(body_of(part_at(alt->parts, 0)), "Gr\xFC\xDF" "e aus Python\r\n");
  std::string cafe;
  for (int i = 0; i < 30; i++)
    cafe += "caf\xC3\xA9 ";
  EXPECT_EQ(body_of(part_at(top->parts, 1)), cafe); // base64 in UTF-8
  std::string all;
  for (int i = 0; i < 256; i++)
    all += (char)i;
  EXPECT_EQ(body_of(part_at(top->parts, 2)), all);
  EXPECT_STREQ(part_at(top->parts, 2)->name, "all.png");
  EXPECT_EQ(body_of(part_at(top->parts, 3)), std::string("\0\1binary", 8));
  // The same words as above at one byte per accented letter, since the UTF-8 part is converted on
  // its way into the mail's text. The HTML alternative and the image add nothing to it.
  std::string latin1cafe;
  for (int i = 0; i < 30; i++)
    latin1cafe += "caf\xE9 ";
  // Both text/plain parts, converted to Latin-1, and the octet-stream bytes.
  EXPECT_EQ(text_of(mail), "Gr\xFC\xDF" "e aus Python\n" + latin1cafe + std::string("\0\1binary", 8));
  mimemail_free(mail);
}

} // namespace
