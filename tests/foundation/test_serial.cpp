// Serial-line set-up on a pty pair and device lock files in a test lock
// directory. The lock name is the device path without its first five
// characters, so the tests reach the pty through a flat-named symlink in
// /tmp ("/tmp/" is five characters).
#include <gtest/gtest.h>

#include "buff.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns both ends of a pseudo-terminal: the slave stands for the serial line under test, the master
// for the device at its far end. The destructor closes both descriptors, so a test must not close
// them itself, and copying is deleted because two owners would close them twice.
class Pty {
public:
  Pty()
  {
    char name[256];
    // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be used
    // in a constructor. openpty is not told the size of name, so the buffer has to be ample.
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
  }
  ~Pty()
  {
    close(master);
    close(slave);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
  int master = -1;
  int slave = -1;
  std::string path;
};

// Compares field by field, with the speeds read through their accessors, so that padding or unused
// bytes in the structure cannot make equal settings differ.
bool same_termios(const struct termios &a, const struct termios &b)
{
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetospeed(&a) == cfgetospeed(&b) && cfgetispeed(&a) == cfgetispeed(&b);
}

// The caller owns the result and frees it with fd_free. Parity is passed as a letter.
FaxData *holder(int baud, int databits, int parity)
{
  FaxData *fd = fd_create();
  fd->baud = baud;
  fd->databits = databits;
  fd->parity = parity;
  return fd;
}

TEST(Serial, SpeedTable)
{
  struct {
    int baud;
    int code;
  } cases[] = {{110, B110},         {9600, B9600},     {115200, B115200}, {460800, B460800},
               {4000000, B4000000}, {12345, -1},       {0, -1},           {-9600, -1}};
  // 0 gives -1 and not B0, which termios takes as a request to hang up.
  for (const auto &c : cases)
    EXPECT_EQ(get_speed(c.baud), c.code) << c.baud;
}

TEST(Serial, RawModeWithSpeedDataBitsAndParity)
{
  // The lower-case 'o' checks that the parity letter is accepted in that form too. Seven data bits
  // go with ISTRIP, eight without.
  struct {
    int baud, databits, parity;
    tcflag_t parodd;
    bool strip;
  } cases[] = {
      {9600, 8, 'N', 0, false},
      {19200, 7, 'E', 0, true},
      {115200, 7, 'o', PARODD, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.baud);
    // A fresh pair for each row, so no setting carries over from the one before.
    Pty pty;
    FaxData *fd = holder(c.baud, c.databits, c.parity);
    ASSERT_EQ(set_termio(pty.slave, fd), 0);
    struct termios t;
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)get_speed(c.baud));
    // A pty always reports 8 data bits without parity enable, whatever
    // was asked; the odd-parity bit and the input flags are kept.
    EXPECT_EQ(t.c_cflag & PARODD, c.parodd);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & HUPCL);
    EXPECT_EQ(t.c_iflag & (IGNBRK | IGNPAR), (tcflag_t)(IGNBRK | IGNPAR));
    EXPECT_EQ((t.c_iflag & ISTRIP) != 0, c.strip);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // With VMIN 1 and VTIME 0 a read blocks until at least one byte is there and no timer runs.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    fd_free(fd);
  }
}

TEST(Serial, UnsupportedSpeedChangesNothing)
{
  Pty pty;
  struct termios before, after;
  ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
  FaxData *fd = holder(12345, 8, 'N');
  EXPECT_EQ(set_termio(pty.slave, fd), -1);
  ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(same_termios(before, after));
  EXPECT_EQ(set_termio(-1, fd), -1);
  fd_free(fd);
}

TEST(Serial, RawModeCarriesBytesBothWays)
{
  Pty pty;
  FaxData *fd = holder(9600, 8, 'N');
  ASSERT_EQ(set_termio(pty.slave, fd), 0);
  // A scripted modem on the master side answers a command.
  std::thread modem([&] {
    char buf[64];
    std::string got;
    // A read may return part of the command, so the pieces are collected until the carriage return
    // that send_line puts at the end.
    while (got.find('\r') == std::string::npos) {
      ssize_t r = read(pty.master, buf, sizeof buf);
      if (r <= 0)
        return;
      got.append(buf, (size_t)r);
    }
    EXPECT_EQ(got, "ATZ\r");
    const char reply[] = "\r\nOK\r\n";
    EXPECT_EQ(write(pty.master, reply, sizeof reply - 1), (ssize_t)sizeof reply - 1);
  });
  // The buffer gets a duplicate, which leaves pty.slave for the Pty destructor to close.
  fd_fb_create(fd, dup(pty.slave));
  BUFF *fb = fd_fb_get(fd);
  EXPECT_EQ(send_line(fb, "ATZ"), 0);
  char line[32];
  // The count includes the line end, which is not stored: "\r\n" gives 2, and "OK\r\n" gives 4
  // with "OK" in line.
  EXPECT_EQ(get_line(fb, line, (int)sizeof line), 2); // the empty line first
  EXPECT_EQ(get_line(fb, line, (int)sizeof line), 4);
  EXPECT_STREQ(line, "OK");
  modem.join();
  fd_fb_release(fd, fb);
  fd_fb_release(fd, fb);
  fd_free(fd);
}

TEST(Serial, FlowControlModes)
{
  Pty pty;
  struct {
    int mode;
    // The exact state expected of both flags, so the order of the rows matters: mode 3 sets both,
    // and mode 1 after it must clear IXOFF. Likewise mode 6 has to set the CLOCAL that mode 5
    // cleared.
    tcflag_t iflags;
    bool clocal;
  } cases[] = {{3, IXON | IXOFF, true}, {1, IXON, true}, {2, IXOFF, true},
               {0, 0, true},            {5, 0, false},   {6, 0, true}};
  struct termios t;
  ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
  t.c_cflag |= CLOCAL;
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(set_flow(pty.slave, c.mode), 0);
    ASSERT_EQ(tcgetattr(pty.slave, &t), 0);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.iflags);
    EXPECT_EQ((t.c_cflag & CLOCAL) != 0, c.clocal);
  }
  EXPECT_EQ(set_flow(pty.slave, 9), 0); // any other mode changes nothing
  struct termios again;
  ASSERT_EQ(tcgetattr(pty.slave, &again), 0);
  EXPECT_EQ(again.c_iflag, t.c_iflag);
  EXPECT_EQ(again.c_cflag, t.c_cflag);
  EXPECT_EQ(set_flow(-1, 3), -1);
}

TEST(Serial, ToggleDtrOnAPtyMayBeRefused)
{
  Pty pty;
  int rc = toggle_dtr(pty.slave);
  // A pty need not support modem control lines, so either result is accepted; only the bad
  // descriptor has a fixed answer.
  EXPECT_TRUE(rc == 0 || rc == -1);
  EXPECT_EQ(toggle_dtr(-1), -1);
}

TEST(Serial, SavedSettingsForAnyDescriptorAndThreads)
{
  // Descriptors above 4096 are kept like any other.
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  Pty pty;
  // A descriptor must lie below the soft limit: a limit of 1024 gives 1023, one of 65536 gives
  // 9000.
  int high = (int)std::min<rlim_t>(rl.rlim_cur - 1, 9000);
  ASSERT_EQ(dup2(pty.slave, high), high);
  struct termios original;
  ASSERT_EQ(tcgetattr(high, &original), 0);
  FaxData *fd = holder(38400, 8, 'N');
  EXPECT_EQ(set_termio(high, fd), 0);
  struct termios saved;
  // The saved copy is the state from before set_termio, which is why original was read first.
  ASSERT_EQ(get_saved_termio(high, &saved), 0);
  EXPECT_TRUE(same_termios(saved, original));
  struct termios now;
  ASSERT_EQ(tcgetattr(high, &now), 0);
  EXPECT_FALSE(same_termios(now, original)); // it was changed, the copy was not
  // This descriptor was never set up through set_termio, so nothing is saved for it.
  EXPECT_EQ(get_saved_termio(high - 1, &saved), -1);
  close(high);

  // Several lines set up at once.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([fd] {
      for (int k = 0; k < 20; k++) {
        // Opened and closed in every round, so the threads keep reusing each other's descriptor
        // numbers while settings are being saved. The fd holder is shared by all of them and freed
        // only after the joins.
        Pty p;
        EXPECT_EQ(set_termio(p.slave, fd), 0);
        EXPECT_EQ(get_saved_termio(p.slave, nullptr), 0);
      }
    });
  for (auto &t : threads)
    t.join();
  fd_free(fd);
}

class LockTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quzlockXXXXXX";
    // mkdtemp writes the generated name into tmpl, so it must be a writable array and not a string
    // literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    lockdir_ = tmpl;
    lock_set_directory(lockdir_.c_str());
    // The process id keeps parallel test runs apart, the counter the tests within one run.
    device_ = "/tmp/quzpty-" + std::to_string(getpid()) + "-" + std::to_string(++serial_);
    ASSERT_EQ(symlink(pty_.path.c_str(), device_.c_str()), 0);
    // For the device "/tmp/quzpty-77-1" this is the file "LCK..quzpty-77-1" in the lock directory.
    lockfile_ = lockdir_ + "/LCK.." + device_.substr(5);
  }
  void TearDown() override
  {
    lock_set_directory(nullptr);
    unlink(device_.c_str());
    std::string cmd = "rm -rf '" + lockdir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A missing lock file reads as an empty string.
  std::string content() const
  {
    std::ifstream in(lockfile_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write_lock(const std::string &text) const
  {
    std::ofstream out(lockfile_);
    out << text;
  }

  static inline int serial_ = 0;
  Pty pty_;
  std::string lockdir_, device_, lockfile_;
};

TEST_F(LockTest, CreateCheckAndRemove)
{
  EXPECT_EQ(is_locked(device_.c_str()), 0);
  ASSERT_EQ(create_lock(device_.c_str()), 0);
  char want[32];
  // The process id is right-aligned in ten columns and followed by a newline: 4321 is written as
  // six spaces, "4321" and the line end, 11 bytes in all.
  snprintf(want, sizeof want, "%10ld\n", (long)getpid());
  EXPECT_EQ(content(), want);
  struct stat st;
  ASSERT_EQ(stat(lockfile_.c_str(), &st), 0);
  // The mask can only be read by setting it, so it is put back at once. A mask of 022 leaves 0644,
  // one of 077 leaves 0600.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  EXPECT_EQ(is_locked(device_.c_str()), 1);
  // The lock is refused even to the process that already holds it.
  EXPECT_EQ(create_lock(device_.c_str()), -1);
  EXPECT_EQ(remove_lock(device_.c_str()), 0);
  EXPECT_NE(stat(lockfile_.c_str(), &st), 0);
  EXPECT_EQ(is_locked(device_.c_str()), 0);
}

TEST_F(LockTest, StaleLockOfAGoneProcessIsRemoved)
{
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0)
    _exit(0);
  // The child must be reaped first: a zombie still counts as an existing process, and its lock
  // would not look stale.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  char text[32];
  snprintf(text, sizeof text, "%10ld\n", (long)child);
  write_lock(text);
  // The check itself deletes the stale file, as the stat below confirms.
  EXPECT_EQ(is_locked(device_.c_str()), 0);
  struct stat st;
  EXPECT_NE(stat(lockfile_.c_str(), &st), 0);
  EXPECT_EQ(create_lock(device_.c_str()), 0);
}

TEST_F(LockTest, UnreadableLockCountsAsLocked)
{
  // Without a process id the lock cannot be shown to be stale, so it is respected.
  write_lock("not a number\n");
  EXPECT_EQ(is_locked(device_.c_str()), 1);
  EXPECT_EQ(create_lock(device_.c_str()), -1);
  write_lock("    1\n"); // init always exists
  EXPECT_EQ(is_locked(device_.c_str()), 1);
}

TEST_F(LockTest, MissingDeviceHasNoLockName)
{
  EXPECT_EQ(is_locked("/tmp/quz-no-such-device"), -1);
  EXPECT_EQ(create_lock("/tmp/quz-no-such-device"), -1);
  EXPECT_EQ(remove_lock("/tmp/quz-no-such-device"), -1);
  EXPECT_EQ(is_locked(nullptr), -1);
  // The path exists but has just four characters, so nothing is left for a lock name once five are
  // dropped.
  EXPECT_EQ(create_lock("/tmp"), -1);
}

} // namespace
