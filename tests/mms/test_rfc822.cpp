// Header field lists, the header block reader and the mail date.
#include <gtest/gtest.h>

#include "child_run.h"
#include "rfc822.h"
#include "subprocess.h"
#include "xlog.h"
#include "xtime.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

// Checks how header fields enter a list and are found again, how a header block is read from a
// socket, and how mail dates and logged header values come out. The tests start from a null pbuf_t
// pointer, let rfc822_splitandadd, rfc822_addfield or rfc822_readheaders build the list, look at
// entries by position or by name, and free it with pbuf_free. The date test writes into vbuf_t
// buffers that are initialised before use and freed after it. The logging test runs through
// run_in_child and judges the captured output.
std::string key_of(const pbuf_t *list, int i)
{
  return static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i))->key;
}

std::string value_of(const pbuf_t *list, int i)
{
  return static_cast<rfc822_headerfield_t *>(pbuf_getat(list, i))->value;
}

TEST(Rfc822, SplitsOneLineIntoKeyAndValue)
{
  struct {
    const char *line;
    int count;
    const char *key;
    const char *value;
  } cases[] = {
      {"Subject: hello", 1, "Subject", "hello"},
      {"X-A:\t  spaced value  ", 1, "X-A", "spaced value  "}, // trailing white space kept
      {"a: b: c", 1, "a", "b: c"},                            // only the first ':' splits
      {"NoColonHere", 1, "NoColonHere", ""},
      {": x", 1, "", ""},
      {"", 0, nullptr, nullptr},
  };
  for (const auto &c : cases) {
    pbuf_t *list = nullptr;
    rfc822_splitandadd(&list, c.line);
    // The count is asserted first because key_of and value_of dereference entry 0 without a check.
    ASSERT_EQ(pbuf_size(list), c.count) << c.line;
    if (c.count == 1) {
      EXPECT_EQ(key_of(list, 0), c.key) << c.line;
      EXPECT_EQ(value_of(list, 0), c.value) << c.line;
    }
    pbuf_free(list);
  }
}

TEST(Rfc822, FindsFieldsWithoutRegardToCase)
{
  pbuf_t *list = nullptr;
  rfc822_addfield(&list, "Content-Type", "text/plain");
  rfc822_addfield(&list, "X-Dup", "first");
  rfc822_addfield(&list, "x-dup", "second");
  ASSERT_NE(rfc822_findheader(list, "content-TYPE"), nullptr);
  // The two spellings differ only in case, so both match and the field added first wins.
  EXPECT_STREQ(rfc822_findheader(list, "X-DUP")->value, "first");
  EXPECT_EQ(rfc822_findheader(list, "Missing"), nullptr);
  EXPECT_EQ(rfc822_findheader(list, nullptr), nullptr);
  EXPECT_EQ(rfc822_findheader(nullptr, "X-Dup"), nullptr);
  // Here an empty or null name stands for the first field, whereas rfc822_findheader gives null
  // for a null name.
  EXPECT_STREQ(rfc822_findheaderornull(list, "")->key, "Content-Type");
  EXPECT_STREQ(rfc822_findheaderornull(list, nullptr)->key, "Content-Type");
  EXPECT_EQ(pbuf_size(list), 3); // duplicates are kept
  pbuf_free(list);
}

/* Reads a header block that a peer writes on the other end of a socket
 * pair (closing its end afterwards when asked). */
pbuf_t *read_block(const std::string &wire, bool close_after)
{
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The peer's bytes are all written before the reader starts. One thread is enough, because these
  // short blocks fit into the socket buffer.
  EXPECT_EQ(write(sv[1], wire.data(), wire.size()), (ssize_t)wire.size());
  // After the close the reader gets the buffered bytes and then end of file. With the peer still
  // open, it has to stop at the empty line or at the deadline.
  if (close_after)
    close(sv[1]);
  BUFF *fb = fb_create(sv[0]);
  deadline_t deadline;
  deadline_init(20, &deadline);
  pbuf_t *list = rfc822_readheaders(fb, &deadline);
  fb_destroy(fb);
  close(sv[0]);
  if (!close_after)
    close(sv[1]);
  return list;
}

TEST(Rfc822, ReadsAFoldedBlockUpToTheEmptyLine)
{
  // The text after the empty line must not become a field, hence two entries.
  pbuf_t *list = read_block("Host: a\r\nX-Long: one\r\n  two\r\n\tthree\r\n\r\nbody", false);
  ASSERT_EQ(pbuf_size(list), 2);
  EXPECT_EQ(value_of(list, 0), "a");
  // The continuation is appended as it stands, its leading white space kept.
  EXPECT_EQ(value_of(list, 1), "one  two\tthree");
  pbuf_free(list);
}

TEST(Rfc822, ReadFailureOrEmptyBlockGivesNull)
{
  EXPECT_EQ(read_block("Host: a\r\nX-Cut: half", true), nullptr); // peer gone before the end
  EXPECT_EQ(read_block("\r\n", false), nullptr);                   // no field at all
  EXPECT_EQ(read_block("Host: a\r\n", false), nullptr);            // time-out before the end
}

TEST(Rfc822, DateIsGreenwichTime)
{
  struct {
    time_t secs;
    const char *text;
  } cases[] = {
      {1796454189, "Sat, 05 Dec 2026 07:03:09 GMT"},
      {1798761605, "Fri, 01 Jan 2027 00:00:05 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  // The second row is 1798761600, midnight, plus 5 seconds, which shows the zero padding in
  // 00:00:05.
  for (const auto &c : cases) {
    vbuf_t buf;
    vbuf_init0(&buf);
    smtp_append_date_at(&buf, c.secs);
    EXPECT_STREQ(vbuf_tostring(&buf), c.text);
    vbuf_freeptr(&buf);
  }
  // The local flag changes nothing: both forms are the current GMT time.
  for (int local : {0, 1}) {
    vbuf_t now, expect0, expect1;
    vbuf_init0(&now);
    vbuf_init0(&expect0);
    vbuf_init0(&expect1);
    // The clock may tick between the calls. Taking the time before and after brackets
    // smtp_append_date, so its text has to match one of the two.
    time_t t0 = xgetsecs2("test");
    smtp_append_date(&now, local);
    time_t t1 = xgetsecs2("test");
    smtp_append_date_at(&expect0, t0);
    smtp_append_date_at(&expect1, t1);
    EXPECT_TRUE(vbuf_strcmp(&now, vbuf_tostring(&expect0)) == 0 ||
                vbuf_strcmp(&now, vbuf_tostring(&expect1)) == 0)
        << vbuf_tostring(&now);
    vbuf_freeptr(&now);
    vbuf_freeptr(&expect0);
    vbuf_freeptr(&expect1);
  }
}

TEST(Rfc822, CredentialValuesAreNotLogged)
{
  quztest::TempDir dir;
  ChildRun child = run_in_child([&] {
    setenv("QUZLOGDIR", dir.path().c_str(), 1);
    logserver_alloc();
    xloglevel = XL_DEBUG;
    logstdout = 1;
    pbuf_t *list = nullptr;
    // The lower-case name shows that the masking ignores case.
    rfc822_addfield(&list, "authorization", "Basic c2VjcmV0");
    rfc822_addfield(&list, "Cookie", "sid=secret");
    rfc822_addfield(&list, "X-Plain", "visible");
    pbuf_free(list);
    logserver_free();
  });
  EXPECT_NE(child.out.find("Adding key `authorization' -> `***'"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("Adding key `Cookie' -> `***'"), std::string::npos) << child.out;
  EXPECT_NE(child.out.find("Adding key `X-Plain' -> `visible'"), std::string::npos) << child.out;
  // These searches cover the whole output, so the values may not turn up in another log line
  // either.
  EXPECT_EQ(child.out.find("secret"), std::string::npos) << child.out;
  EXPECT_EQ(child.out.find("c2VjcmV0"), std::string::npos) << child.out;
}

} // namespace
