/*
 * serial.cpp - serial-line set-up and device lock files.
 *
 * set_termio puts a line into raw mode with the holder's speed, data bits
 * and parity. The settings a descriptor had before it was first changed
 * are kept in a table keyed by descriptor (any descriptor, under a lock),
 * so they can be looked up later.
 *
 * A device is locked by the file "LCK..<name>" in the lock directory
 * ("/var/lock"), where the name is the device path without its first five
 * characters ("/dev/"); the file holds the owner's process id as "%10ld\n".
 * A lock whose process no longer exists is stale and removed.
 */
#include "buff.h"

#include "xlog.h"
#include "scoped.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

mutex_t saved_lock = MUTEX_INITIALIZER;
std::map<int, struct termios> saved_settings;

constexpr char kDefaultLockDir[] = "/var/lock";
mutex_t lockdir_lock = MUTEX_INITIALIZER;
char lockdir[4096] = "/var/lock";

constexpr int kLockFileSize = 11; // "%10ld\n"

// The lock file of a device; false when the name cannot be made (the
// device must exist and its path must be longer than five characters).
bool lock_name(const char *device, std::string *name)
{
  if (device == nullptr || strlen(device) <= 5)
    return false;
  struct stat st;
  if (stat(device, &st) != 0)
    return false;
  mutex_guard hold(&lockdir_lock);
  *name = std::string(lockdir) + "/LCK.." + (device + 5);
  return true;
}

// The process id recorded in a lock file; -1 when there is no file, 0
// when it cannot be read as a number.
long read_lock_pid(const std::string &name)
{
  FILE *fp = fopen(name.c_str(), "re");
  if (fp == nullptr)
    return errno == ENOENT ? -1 : 0;
  long pid = 0;
  if (fscanf(fp, "%ld", &pid) != 1 || pid <= 0)
    pid = 0;
  fclose(fp);
  return pid;
}

} // namespace

int get_speed(int baud)
{
  static const struct {
    int baud;
    speed_t code;
  } speeds[] = {{110, B110},         {300, B300},         {600, B600},         {1200, B1200},
                {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
                {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},
                {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
                {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
                {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  for (const auto &s : speeds)
    if (s.baud == baud)
      return (int)s.code;
  return -1;
}

int set_termio(int fd, const FaxData *holder)
{
  if (holder == nullptr)
    return -1;
  struct termios t;
  if (tcgetattr(fd, &t) != 0)
    return -1;
  {
    mutex_guard hold(&saved_lock);
    saved_settings.emplace(fd, t);
  }
  int speed = get_speed(holder->baud);
  if (speed < 0)
    return -1;
  t.c_cflag = CREAD | HUPCL | CLOCAL | (holder->databits == 7 ? CS7 : CS8);
  t.c_iflag = IGNBRK | IGNPAR;
  switch (holder->parity) {
  case 'E':
  case 'e':
    t.c_cflag |= PARENB;
    t.c_iflag |= IGNBRK | IGNPAR | ISTRIP;
    break;
  case 'O':
  case 'o':
    t.c_cflag |= PARENB | PARODD;
    t.c_iflag |= IGNBRK | IGNPAR | ISTRIP;
    break;
  default:
    break;
  }
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (cfsetospeed(&t, (speed_t)speed) != 0 || cfsetispeed(&t, (speed_t)speed) != 0)
    return -1;
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int get_saved_termio(int fd, struct termios *out)
{
  mutex_guard hold(&saved_lock);
  auto it = saved_settings.find(fd);
  if (it == saved_settings.end())
    return -1;
  if (out != nullptr)
    *out = it->second;
  return 0;
}

int set_flow(int fd, int mode)
{
  struct termios t;
  if (tcgetattr(fd, &t) != 0)
    return -1;
  switch (mode) {
  case 0:
    t.c_iflag &= ~(tcflag_t)(IXON | IXOFF);
    break;
  case 1:
    t.c_iflag = (t.c_iflag & ~(tcflag_t)IXOFF) | IXON;
    break;
  case 2:
    t.c_iflag = (t.c_iflag & ~(tcflag_t)IXON) | IXOFF;
    break;
  case 3:
    t.c_iflag |= IXON | IXOFF;
    break;
  case 5:
    t.c_cflag &= ~(tcflag_t)CLOCAL;
    break;
  case 6:
    t.c_cflag |= CLOCAL;
    break;
  default:
    return 0;
  }
  return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int toggle_dtr(int fd)
{
  int dtr = TIOCM_DTR;
  if (ioctl(fd, TIOCMBIC, &dtr) != 0)
    return -1;
  sleep(1);
  return ioctl(fd, TIOCMBIS, &dtr) == 0 ? 0 : -1;
}

/* --- device locks -------------------------------------------------------- */

void lock_set_directory(const char *dir)
{
  mutex_guard hold(&lockdir_lock);
  snprintf(lockdir, sizeof lockdir, "%s", dir != nullptr ? dir : kDefaultLockDir);
}

int is_locked(const char *device)
{
  std::string name;
  if (!lock_name(device, &name))
    return -1;
  long pid = read_lock_pid(name);
  if (pid < 0)
    return 0;
  if (pid == 0)
    return 1;
  if (kill((pid_t)pid, 0) == 0 || errno == EPERM)
    return 1;
  unlink(name.c_str());
  return 0;
}

int create_lock(const char *device)
{
  std::string name;
  if (is_locked(device) != 0 || !lock_name(device, &name))
    return -1;
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  char text[32];
  int len = snprintf(text, sizeof text, "%10ld\n", (long)getpid());
  bool ok = len == kLockFileSize && write(fd, text, (size_t)len) == len;
  if (close(fd) != 0)
    ok = false;
  if (!ok) {
    unlink(name.c_str());
    return -1;
  }
  return 0;
}

int remove_lock(const char *device)
{
  std::string name;
  if (!lock_name(device, &name))
    return -1;
  return unlink(name.c_str()) == 0 ? 0 : -1;
}
