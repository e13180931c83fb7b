/*
 * smtp_private.h - the pieces the SMTP server, client and mail generation
 * share, kept free of connections so that tests and fuzz targets drive
 * them with plain text.
 */
#ifndef QUZ_SMTP_PRIVATE_H
#define QUZ_SMTP_PRIVATE_H

#include "smtp.h"
#include "connector.h"
#include "xlog.h"

#include <string>
#include <string_view>

namespace quzsmtp {

/* Longest command line we take (RFC 5321 allows 512; extensions add). */
constexpr size_t kMaxCommandLine = 1000;
/* Longest AUTH user name, reply line kept, CRAM-MD5 challenge. */
constexpr size_t kMaxAuthUser = 255;
constexpr size_t kMaxReplyText = 255;

/* The parameters of one MAIL or RCPT command. */
struct params_t {
  std::string ret;
  std::string envid;       /* xtext decoded */
  std::string orcpt;       /* xtext decoded */
  int notify = -1;         /* -1 not given, 0 NEVER, 1 a report wanted */
  bool has_size = false;
  unsigned long long size = 0; /* SIZE=, saturated at ULLONG_MAX */
};

/* Parses the text after "MAIL FROM:" or "RCPT TO:" (anything before the
 * first "<" is skipped): the address between the angle brackets, with
 * xn-- domain labels decoded to UTF-8, and the KEY=value parameters. 0, or
 * -1 for a missing bracket, a CR, LF or NUL anywhere in the text, or an
 * address that is no valid UTF-8. */
int parse_path(std::string_view text, std::string *address, params_t *params);
/* true when the text is valid UTF-8 (no overlong form, no surrogate). */
bool valid_utf8(std::string_view s);
/* The text a mail becomes when its sender and subject (the prefix, with
 * their separators; UTF-8, a stray byte read as Latin-1) go in front of its
 * body, which is held in *code: one text in one code. The prefix takes the
 * body's code (GSM 7-bit, Latin-1, UCS-2, UTF-8; Latin-1 bytes in front of
 * data). A Latin-1 or unknown body with a prefix Latin-1 cannot hold makes
 * the whole text UCS-2 (*code set to 4), unless the connector forces the
 * code (code_forced), when characters that do not fit become '?'. */
std::string join_text(std::string_view prefix, std::string_view body, int *code, bool code_forced);
/* Decodes the xn-- labels of the domain (after the first "@") in place. */
void decode_domain(std::string *address);

/* RFC 3461 xtext. */
void xtext_encode(std::string_view in, std::string *out);
std::string xtext_decode(std::string_view in);

/* What one message/delivery-status part says. */
struct dsn_t {
  std::string envid;     /* Original-Envelope-ID, starting with "QE" */
  std::string recipient; /* Original-Recipient without "rfc822;" */
  int status = -1;       /* YRP_STATUS_DELIVERED or _FAILED; -1 delayed (no final report) */
};
/* 0 when both the id and the recipient were found; 1 when the id does not
 * start with "QE"; 2 when either is missing. */
int read_dsn(std::string_view text, dsn_t *out);

/* One reply line: its code (-1 when the line is shorter than 4 bytes or
 * does not start with three digits), whether another line follows, and the
 * text after the separator. */
void parse_reply_line(std::string_view line, int *code, bool *more, std::string_view *text);
/* Applies one line of a 250 reply to the announced capabilities. */
void apply_capability(std::string_view line, bool want_dsn, int *bits, size_t *max_size);

/* The address as the connected server can take it: 1 with *out set, 0
 * when it cannot (non-ASCII local part without SMTPUTF8, a label Punycode
 * cannot write), -1 when the address is no valid UTF-8. *needs_utf8 is set
 * when the mail must announce SMTPUTF8. */
int encode_address(std::string_view in, bool server_utf8, bool mail_utf8, std::string *out, bool *needs_utf8);

/* A PDU log copy of a line with credentials masked: "AUTH PLAIN ****". */
std::string mask_auth_line(std::string_view line);

/* Reads one line from the instance's connection into *line without its
 * line end. first bounds the wait for the first byte, rest the whole line
 * once it has begun (a slow line is finished, never cut). With crlf_only
 * only CR LF ends a line (a bare LF or a NUL is data); otherwise LF does
 * and a CR before it is dropped. At most max bytes are kept; *overflow
 * tells that more came (the rest of the line is read and dropped). The
 * length, -1 when nothing arrived by first, -2 when the connection is
 * gone, -3 when a begun line was not finished by rest. */
int read_line(connectorchild_t *cc, std::string *line, size_t max, const deadline_t *first, const deadline_t *rest,
              bool crlf_only, bool *overflow);

/* Base64 on one line (AUTH exchanges), and back. */
std::string to_base64(std::string_view bytes);
std::string from_base64(const std::string &text);

/* Strips trailing blanks. */
std::string_view trim(std::string_view s);

} // namespace quzsmtp

#endif
