/*
 * test_modemline.cpp - the modem line: result codes read from a line,
 * bounded reads of over-long lines, the text wait, and lock, open, dial,
 * answer and hang-up against a scripted modem on a pseudo-terminal.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "../connector/connector_fixture.h"
#include "buff.h"
#include "fake_modem.h"
#include "modemline.h"
#include "std.h"

namespace {

using namespace std::chrono_literals;

// A holder over one end of a socket pair; the test writes the other end.
struct Line {
  // Descriptor the test writes to; -1 means there is nothing to close. A test that closes it early
  // has to put -1 back, or the destructor would close the same number a second time.
  int peer = -1;
  FaxData *fd = nullptr;
  Line()
  {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      return;
    peer = sv[0];
    fd = fd_create();
    // The holder gets the second end of the pair, so the destructor closes only peer itself and
    // lets the other end go through the fd_fb_* calls.
    fd_fb_create(fd, sv[1]);
  }
  ~Line()
  {
    BUFF *fb = fd_fb_get_for_close(fd);
    fd_fb_release(fd, fb);
    fd_fb_release(fd, fb);
    fd_free(fd);
    if (peer >= 0)
      close(peer);
  }
  // A short write counts as a failure. ASSERT_EQ returns from put() alone, so the calling test
  // carries on after it.
  void put(const std::string &s) const { ASSERT_EQ(write(peer, s.data(), s.size()), (ssize_t)s.size()); }
  // Each call starts a new deadline, so time used up by an earlier read is not taken from the next
  // one.
  int read(int tenths = 10) const
  {
    deadline_t d;
    deadline_init(tenths, &d);
    return mread_message(fd, &d);
  }
};

TEST(ModemLine, ResultCodesFromTheLine)
{
  // rc tells whether a result was read at all, code what it was: a complete but unknown line gives
  // 0 with -1, while silence gives -1 with -1. "OKAY" must not pass for "OK", yet "CONNECT 9600"
  // counts as CONNECT in spite of its tail. The DLE row is written as two literals because "\x105"
  // would be read as one hex escape.
  struct {
    const char *sent;
    int rc;
    int code;
    const char *text;
  } cases[] = {
      {"\r\nOK\r\n", 0, 0, "OK"},
      {"0\r", 0, 0, ""}, // numeric mode
      {"7\r", 0, 7, ""},
      {"\r\nCONNECT 9600\r\n", 0, 1, "CONNECT 9600"},
      {"VCON\r\n", 0, 1, "VCON"},
      {"+FCON\r\n", 0, 1, "+FCON"},
      {"RING\r\n", 0, 2, "RING"},
      {"NO CARRIER\r\n", 0, 3, "NO CARRIER"},
      {"ERROR\r\n", 0, 4, "ERROR"},
      {"NO DIALTONE\r\n", 0, 6, "NO DIALTONE"},
      {"NO DIAL TONE\r\n", 0, 6, "NO DIAL TONE"},
      {"BUSY\r\n", 0, 7, "BUSY"},
      {"NO ANSWER\r\n", 0, 8, "NO ANSWER"},
      {"CED\r\n", 0, 18, "CED"},
      {"\x11", 0, 17, ""},
      {"HELLO THERE\r\n", 0, -1, "HELLO THERE"},
      {"OKAY\r\n", 0, -1, "OKAY"},
      {"\x10" "5", -1, -1, ""}, // a DLE-shielded code is not expected
      {"", -1, -1, ""},         // nothing: time-out
  };
  for (const auto &t : cases) {
    // A new socket pair for each row, so bytes left unread by one case cannot turn up in the next.
    Line l;
    l.put(t.sent);
    EXPECT_EQ(l.read(3), t.rc) << t.sent;
    EXPECT_EQ(l.fd->message, t.code) << t.sent;
    EXPECT_STREQ(l.fd->msgtxt, t.text) << t.sent;
  }
}

TEST(ModemLine, PreReadBytesComeFirstAndLineEndsDoNotEatTheNextResult)
{
  Line l;
  // Three kinds of line end in one stream: BUSY ends in a lone CR, NO CARRIER in a lone LF, OK in
  // both. A reader that swallowed one byte after every CR would see "O CARRIER" and miss code 3.
  l.put("\r\nBUSY\rNO CARRIER\nOK\r\n");
  deadline_t d;
  deadline_init(10, &d);
  // "ER" stands for bytes the caller had already taken from the line. They go in front of the
  // stream, whose leading CR LF then completes the line "ER", which is no result code, hence -1.
  ASSERT_EQ(mread_message_buf(l.fd, "ER", 2, &d), 0);
  EXPECT_EQ(l.fd->message, -1) << "the pre-read bytes end at the CR LF";
  EXPECT_STREQ(l.fd->msgtxt, "ER");
  const int expected[] = {7, 3, 0};
  for (int code : expected) {
    ASSERT_EQ(l.read(), 0);
    EXPECT_EQ(l.fd->message, code) << l.fd->msgtxt;
  }
}

TEST(ModemLine, FaxIdentificationIsLeftJustifiedAndBounded)
{
  // Quotes and leading blanks are dropped, and 200 digits are cut to 63. The line fills remote_id
  // but is not a result, so message stays -1.
  struct {
    std::string sent;
    std::string id;
  } cases[] = {
      {"+FTSI: \"  12345\"\r\n", "12345"},
      {"+FTI: \"0401234567\"\r\n", "0401234567"},
      {"+FTSI: \"" + std::string(200, '9') + "\"\r\n", std::string(63, '9')},
  };
  for (const auto &t : cases) {
    Line l;
    l.put(t.sent);
    ASSERT_EQ(l.read(), 0);
    EXPECT_EQ(l.fd->message, -1);
    EXPECT_EQ(l.fd->remote_id, t.id);
  }
}

// A peer that sends a line longer than any buffer: the text is cut, the
// rest of the line dropped, and the next result reads as usual.
TEST(ModemLine, OverlongLineIsCutAndTheNextResultStillReads)
{
  Line l;
  // An ASSERT that fails in here leaves only the lambda; the check of the log below still runs.
  std::vector<std::string> logged = quztest::captured([&] {
    // All 10006 bytes are written before anything is read, by the same thread, so they must fit in
    // the socket buffer or the write would block for good.
    l.put(std::string(10000, 'A') + "\r\nOK\r\n");
    ASSERT_EQ(l.read(30), 0);
    EXPECT_EQ(l.fd->message, -1);
    EXPECT_EQ(std::string(l.fd->msgtxt), std::string(255, 'A'));
    // The first read keeps 255 characters and has to discard the other 9745; otherwise this one
    // would return more of the A's instead of OK.
    ASSERT_EQ(l.read(30), 0);
    EXPECT_EQ(l.fd->message, 0);
  });
  bool noted = false;
  for (const std::string &t : logged)
    noted = noted || t.find("result line too long") != std::string::npos;
  EXPECT_TRUE(noted);
}

TEST(ModemLine, TextWaitFindsTheTextAnywhereInTheStream)
{
  // In "aaab" the third 'a' breaks the match begun at the first one. A matcher that started over
  // from nothing there would miss "aab", which begins at the second 'a'. "login: " has no line
  // end, so the wait cannot depend on complete lines.
  struct {
    const char *sent;
    const char *text;
    bool close;
    int rc;
  } cases[] = {
      {"welcome\r\nREADY\r\n", "READY", false, 0},
      {"aaab", "aab", false, 0}, // a match starting inside a partial one
      {"REA", "READY", false, -1},
      {"REA", "READY", true, -1}, // the peer goes away
      {"login: ", "login: ", false, 0},
  };
  for (const auto &t : cases) {
    Line l;
    l.put(t.sent);
    if (t.close) {
      close(l.peer);
      l.peer = -1;
    }
    deadline_t d;
    deadline_init(5, &d);
    EXPECT_EQ(mwait_for_message(l.fd, t.text, &d), t.rc) << t.sent;
  }
}

TEST(ModemLine, DialNumbersHoldOnlyDialCharacters)
{
  EXPECT_TRUE(modem_number_ok("+358401234567"));
  EXPECT_TRUE(modem_number_ok("0,W0401234567*#"));
  EXPECT_FALSE(modem_number_ok(""));
  EXPECT_FALSE(modem_number_ok(nullptr));
  // A ';' or a CR would end the dial string and let the rest run as a modem command of its own.
  EXPECT_FALSE(modem_number_ok("0401;ATH"));
  EXPECT_FALSE(modem_number_ok("0401\rATZ"));
}

// A connector instance on the scripted modem, with the lock files in a
// temporary directory. The line is the pseudo-terminal's slave, whose name
// below /dev/ has a directory part: its lock lives in "LCK..pts/".
class ModemDevice : public quztest::ConnectorTest {
protected:
  void SetUp() override
  {
    quztest::ConnectorTest::SetUp();
    char tmpl[] = "/tmp/quzmodemXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    lockdir_ = tmpl;
    ASSERT_EQ(mkdir((lockdir_ + "/LCK..pts").c_str(), 0755), 0);
    lock_set_directory(lockdir_.c_str());
    // Neither this nor the lock directory belongs to a connector: both hold for the whole process,
    // so TearDown has to set them again. Short time-outs keep the cases with a silent modem quick.
    modem_set_timeouts(20, 20);
    ASSERT_FALSE(modem_.slave_path().empty());
    c_ = connector_create("gsm");
    c_->type = CONNECTOR_TYPE_OUTGOING;
    c_->protocol = PROTOCOL_GSM;
    c_->conntype = CONNTYPE_SERIAL;
    c_->instances = 1;
    c_->modem = xstrdup(modem_.device_name().c_str());
    c_->modem_bps = 9600;
    connector_add(c_);
    cc_ = connector_createchild(c_);
    ASSERT_NE(cc_, nullptr);
  }
  void TearDown() override
  {
    // Comes first, while the lock directory is still set and present, so that the lock can be
    // found and removed. Tests that have already hung up rely on a second call doing no harm.
    modem_disconnect(cc_, 0);
    cc_setstate(cc_, KJOTHREADSTATE_DEAD);
    modem_set_timeouts(0, 0);
    lock_set_directory(nullptr);
    std::string cmd = "rm -rf '" + lockdir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    quztest::ConnectorTest::TearDown();
  }
  // For a device name "pts/5" this gives "LCK..pts/5" below the lock directory, which is why SetUp
  // creates "LCK..pts" there.
  std::string lockfile() const { return lockdir_ + "/LCK.." + modem_.device_name(); }
  bool locked() const { return access(lockfile().c_str(), F_OK) == 0; }
  // A missing lock file reads as an empty string.
  std::string lock_content() const
  {
    std::ifstream in(lockfile());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  quztest::FakeModem modem_;
  std::string lockdir_;
  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
};

TEST_F(ModemDevice, OpenResetsTheModemAndLocksTheLine)
{
  ASSERT_EQ(modem_open(cc_), 0);
  auto sent = modem_.commands();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "AT");
  EXPECT_EQ(sent[1], "AT&F&C1&D2Q0E0");
  char pid[32];
  // The lock holds the process number right-aligned in ten columns plus a newline: 1234 is written
  // as six blanks, "1234" and the line end.
  snprintf(pid, sizeof pid, "%10ld\n", (long)getpid());
  EXPECT_EQ(lock_content(), pid);
}

TEST_F(ModemDevice, InitStringErrorFailsButSilenceStillOpens)
{
  // Only an explicit ERROR makes the open fail; a modem that says nothing to the init string is
  // still used.
  struct {
    const char *reply;
    int rc;
  } cases[] = {
      {"\r\nERROR\r\n", -1},
      {"", 0},
      {"\r\nOK\r\n", 0},
  };
  for (const auto &t : cases) {
    // The connector holds its own heap copy, so the old string is freed before a new one is
    // stored.
    kjo_free(c_->initstring);
    c_->initstring = xstrdup("ATZ&C1");
    modem_.on("ATZ&C1", t.reply);
    std::vector<std::string> logged = quztest::captured([&] { EXPECT_EQ(modem_open(cc_), t.rc) << t.reply; });
    bool failed = false;
    for (const std::string &s : logged)
      failed = failed || s.find("Modem init failed") != std::string::npos;
    EXPECT_EQ(failed, t.rc != 0);
    EXPECT_EQ(modem_.commands().back(), "ATZ&C1");
    modem_disconnect(cc_, 0);
    EXPECT_FALSE(locked());
  }
}

TEST_F(ModemDevice, StaleLockIsRemovedAndALiveOneRefuses)
{
  // A process that has ended: its lock is stale.
  pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_GT(gone, 0);
  // Reaping matters: until then the ended child is a zombie, whose process number still exists for
  // kill(pid, 0).
  waitpid(gone, nullptr, 0);
  {
    // The inner block closes the stream, so the text is in the file before modem_open() looks at
    // it.
    std::ofstream out(lockfile());
    char text[32];
    snprintf(text, sizeof text, "%10ld\n", (long)gone);
    out << text;
  }
  ASSERT_EQ(modem_open(cc_), 0);
  char mine[32];
  snprintf(mine, sizeof mine, "%10ld\n", (long)getpid());
  EXPECT_EQ(lock_content(), mine);
  modem_disconnect(cc_, 0);
  EXPECT_FALSE(locked());

  // A live process (our parent) holds it: the line is not opened.
  {
    std::ofstream out(lockfile());
    char text[32];
    snprintf(text, sizeof text, "%10ld\n", (long)getppid());
    out << text;
  }
  size_t before = modem_.commands().size();
  std::vector<std::string> logged = quztest::captured([&] { EXPECT_EQ(modem_open(cc_), -1); });
  bool refused = false;
  for (const std::string &s : logged)
    refused = refused || s.find("already locked") != std::string::npos;
  EXPECT_TRUE(refused);
  EXPECT_EQ(modem_.commands().size(), before) << "nothing may be sent on a line someone else holds";
  EXPECT_TRUE(locked());
  unlink(lockfile().c_str());
}

TEST_F(ModemDevice, DialResultsEndTheWait)
{
  // Code 0 is also what "OK" gives, so after dialling it does not mean connected; only 1 does.
  // "RINGING" must not be taken for "RING", which would end the wait with 2.
  struct {
    const char *reply; // to ATDT
    int code;
  } cases[] = {
      {"\r\nCONNECT 9600\r\n", 1},
      {"\r\nNO CARRIER\r\n", 3},
      {"\r\nBUSY\r\n", 7},
      {"\r\nNO ANSWER\r\n", 8},
      {"\r\nRINGING\r\nBUSY\r\n", 7}, // an unknown line does not end the wait
      {"", 0},                        // nothing within the dial time-out
  };
  for (const auto &t : cases) {
    modem_.on("ATDT", t.reply);
    // No modem_open() before this: modem_connect() opens the line itself, and the disconnect below
    // lets the next row start from a closed one.
    modem_connect(cc_, "0401234567");
    EXPECT_EQ(cc_->FD->message, t.code) << t.reply;
    EXPECT_EQ(modem_.commands().back(), "ATDT0401234567");
    modem_disconnect(cc_, 0);
  }
}

TEST_F(ModemDevice, NumberWithCommandsIsNotDialled)
{
  // The number is refused before the line is touched, so neither a command nor a lock file
  // appears.
  std::vector<std::string> logged = quztest::captured([&] { modem_connect(cc_, "0401;H0"); });
  EXPECT_EQ(cc_->FD->message, -1);
  EXPECT_TRUE(modem_.commands().empty());
  EXPECT_FALSE(locked());
}

TEST_F(ModemDevice, AnswerOnRing)
{
  struct {
    const char *init;
    bool ata; // whether we must pick up ourselves
  } cases[] = {
      {nullptr, true},
      {"AT&FS0=2", false},
  };
  for (const auto &t : cases) {
    kjo_free(c_->initstring);
    c_->initstring = t.init != nullptr ? xstrdup(t.init) : nullptr;
    ASSERT_EQ(modem_open(cc_), 0);
    // Commands sent up to here belong to opening the line or to earlier rows; the search for ATA
    // starts behind them.
    size_t before = modem_.commands().size();
    // Scripted for both rows: a needless ATA would also get its CONNECT, so only the check of the
    // sent commands can reveal it.
    modem_.on("ATA", "\r\nCONNECT 9600\r\n");
    modem_.send("\r\nRING\r\n");
    if (!t.ata) {
      // With S0=2 the modem picks up by itself on the second ring, and modem_answer() has only to
      // wait for the CONNECT.
      modem_.send("\r\nRING\r\n\r\nCONNECT 2400\r\n");
    }
    EXPECT_EQ(modem_answer(cc_), 0) << (t.init != nullptr ? t.init : "default");
    bool asked = false;
    auto sent = modem_.commands();
    for (size_t i = before; i < sent.size(); i++)
      asked = asked || sent[i] == "ATA";
    EXPECT_EQ(asked, t.ata);
    modem_disconnect(cc_, 0);
  }
  // Something else than a call: no connection.
  kjo_free(c_->initstring);
  c_->initstring = nullptr;
  ASSERT_EQ(modem_open(cc_), 0);
  modem_.send("\r\nNO CARRIER\r\n");
  EXPECT_EQ(modem_answer(cc_), -1);
}

TEST_F(ModemDevice, HangUpClosesTheLineAndGivesUpTheLock)
{
  ASSERT_EQ(modem_open(cc_), 0);
  ASSERT_TRUE(locked());
  // Kept open: the modem is hung up but the line stays ours.
  EXPECT_EQ(modem_disconnect(cc_, 1), 0);
  EXPECT_TRUE(locked());
  // Proving that the line stays open takes a wait, kept short here; the 5 s below are only an
  // upper limit for the close to be noticed.
  EXPECT_FALSE(modem_.wait_closed(300ms));
  EXPECT_EQ(modem_disconnect(cc_, 0), 0);
  EXPECT_TRUE(modem_.wait_closed(5s));
  EXPECT_FALSE(locked());
  // Nothing open: nothing happens.
  EXPECT_EQ(modem_disconnect(cc_, 0), 0);
}

} // namespace
