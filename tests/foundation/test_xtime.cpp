// Clock offset, protocol time stamps and their parsing, validity periods,
// the UCP checksum, directories and the small text and timeval helpers.
#include <gtest/gtest.h>

#include "child_run.h"
#include "xtime.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// 2025-03-24 12:05:09 UTC
constexpr time_t T = 1742817909;

// Runs each test in a fixed zone without daylight saving, so local time is
// deterministic; the zone of the process is restored afterwards.
class LocalTime : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The pointer from getenv() may go stale once TZ is set again, so the text is copied into
    // saved_tz; had_tz keeps an unset variable apart from an empty one.
    const char *tz = getenv("TZ");
    had_tz = tz != nullptr;
    if (had_tz)
      saved_tz = tz;
    // POSIX counts zones westward, so "UTC-1" is one hour east of UTC and T reads 13:05:09 local
    // time.
    use_zone("UTC-1");
  }
  void TearDown() override
  {
    if (had_tz)
      setenv("TZ", saved_tz.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last read, so changing the variable back is not enough
    // without this call.
    tzset();
  }
  static void use_zone(const char *tz)
  {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool had_tz = false;
  std::string saved_tz;
};

// Takes over v: the bytes are copied by length, so a NUL inside survives, and the buffer is then
// destroyed and must not be used again.
std::string text(vbuf_t *v)
{
  std::string s(v->ptr, v->len);
  vbuf_destroy(v);
  return s;
}

std::string prototime(time_t secs, int protocol, const char *tz, int flags)
{
  vbuf_t *v = vbuf_create(0, 0);
  calc_prototime(v, secs, protocol, tz, flags);
  return text(v);
}

TEST_F(LocalTime, ProtocolTimeStamps)
{
  // SMPP ends with a tenth of a second, the zone in quarter hours and its direction: one hour east
  // gives "0", "04", "+". A zone passed in replaces only that suffix; the clock digits stay local.
  // Relative 90061 is 1 day, 1 hour, 1 minute and 1 second. 37771506 counts months of 31 days and
  // a year of twelve such months: 14 * 31 + 3 = 437 days, then 04:05:06. GSM swaps the digits of
  // each pair, so 25 03 24 becomes 52 30 42.
  struct {
    time_t secs;
    int protocol;
    const char *tz;
    int flags;
    const char *expect;
  } cases[] = {
      {T, PROTOCOL_UCP, nullptr, 0, "2403251305"},
      {T, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS, "240325130509"},
      {T, PROTOCOL_CIMD2, nullptr, 0, "250324130509"},
      {T, PROTOCOL_SMPP, nullptr, 0, "250324130509004+"},
      {T, PROTOCOL_SMPP, "08-", 0, "250324130509008-"},
      {90061, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE, "000001010101000R"},
      {37771506, PROTOCOL_SMPP, nullptr, PROTOTIME_RELATIVE, "010203040506000R"},
      {T, PROTOCOL_GSM, nullptr, 0, "52304231509000"},
      {T, PROTOCOL_GSM, "40", 0, "52304231509040"},
      {T, PROTOCOL_HTTP, nullptr, 0, "2025-03-24 13:05:09"},
      {T, -1, nullptr, 0, "2025-03-24 13:05:09"},
      {T, PROTOCOL_UCP, nullptr, PROTOTIME_RELATIVE, "0000000000"},
      {T, -1, nullptr, PROTOTIME_RELATIVE, "0000-00-00 00:00:00"},
  };
  for (const auto &tc : cases)
    EXPECT_EQ(prototime(tc.secs, tc.protocol, tc.tz, tc.flags), tc.expect)
        << tc.protocol << "/" << tc.flags;
}

TEST_F(LocalTime, SmppZoneWestOfUtc)
{
  // Five hours west: 12:05:09 UTC reads 07:05:09, and 5 * 4 = 20 quarter hours with "-".
  use_zone("UTC+5");
  EXPECT_EQ(prototime(T, PROTOCOL_SMPP, nullptr, 0), "250324070509020-");
  // Half hours need the quarter-hour unit: 5.5 * 4 = 22, and the local clock reads 17:35:09.
  use_zone("UTC-5:30");
  EXPECT_EQ(prototime(T, PROTOCOL_SMPP, nullptr, 0), "250324173509022+");
}

TEST_F(LocalTime, AppendsToExistingText)
{
  vbuf_t *v = vbuf_createbuf("at ");
  // The result is the length of the whole buffer, not of the stamp: 3 + 12 = 15, and then 14 more
  // digits with a four-digit year make 29.
  EXPECT_EQ(calc_prototime(v, T, PROTOCOL_CIMD2, nullptr, 0), 15);
  EXPECT_EQ(gettimestamp(v, T), 29);
  EXPECT_EQ(text(v), "at 25032413050920250324130509");
}

TEST_F(LocalTime, ParseProtocolTimeStamps)
{
  // CIMD2 and UCP stamps need their seconds here, while SMPP also takes ten digits and then counts
  // from the full minute, hence T - 9. Text that cannot be read gives 0, and 01:00 on 1 January
  // 1970 in this zone is second 0 as well. Midnight of 2000 lies one hour before 946684800, which
  // is midnight in UTC.
  struct {
    const char *text;
    int protocol;
    time_t expect;
  } cases[] = {
      {"250324130509", PROTOCOL_CIMD2, T},
      {"2503241305", PROTOCOL_CIMD2, 0},
      {"20250324130509", PROTOCOL_SMPP, T},
      {"250324130509004+", PROTOCOL_SMPP, T - 9}, // seconds are not read
      {"2503241305", PROTOCOL_SMPP, T - 9},
      {"25032413", PROTOCOL_SMPP, 0},
      {"240325130509", PROTOCOL_UCP, T},
      {"2403251305", PROTOCOL_UCP, 0},
      {"2025-03-24 13:05:09", PROTOCOL_HTTP, T},
      {"2025-03-24 13:05:09", -1, T},
      {"2025-03-24", -1, 0},
      {"garbage", PROTOCOL_CIMD2, 0},
      {"", PROTOCOL_UCP, 0},
      {"000101000000", PROTOCOL_CIMD2, 946681200}, // 00 is 2000
      {"700101010000", PROTOCOL_CIMD2, 0},         // 70 is 1970
      {"20000101010000", PROTOCOL_SMPP, 946684800}, // the year 2000 itself
  };
  for (const auto &tc : cases)
    EXPECT_EQ(calc_parsetime(tc.text, tc.protocol), tc.expect) << tc.text;
  EXPECT_EQ(calc_parsetime(nullptr, PROTOCOL_SMPP), 0);
}

// Parsed dates are kept for a moment (receipts repeat theirs): each date
// still gets its own answer however many come between, and a new zone
// counts from the next call on, not from the next second.
TEST_F(LocalTime, RepeatedDatesAndANewZone)
{
  // The first and last entries are the same text, so within one round a date comes back after four
  // others have been parsed.
  const char *dates[] = {"250324130509", "250324130510", "250324140509", "250325130509",
                         "260101000000", "250324130509"};
  // From the second round on each date has been seen before, so a kept answer that belongs to
  // another date would show up.
  for (int round = 0; round < 3; round++)
    for (const char *d : dates) {
      // The entries are told apart by pointer, not by text. The first and last may share one
      // address, which does no harm as both expect T. The value for 2026 is its midnight at UTC+1,
      // 3600 seconds before midnight in UTC.
      const time_t expect = d == dates[1] ? T + 1
                            : d == dates[2] ? T + 3600
                            : d == dates[3] ? T + 86400
                            : d == dates[4] ? 1767222000
                                            : T;
      EXPECT_EQ(calc_parsetime(d, PROTOCOL_CIMD2), expect) << d << " round " << round;
    }
  // Parsed right before the zone changes, so that an answer for the old zone is fresh when the
  // next call comes.
  EXPECT_EQ(calc_parsetime("250324130509", PROTOCOL_CIMD2), T);
  use_zone("UTC+2");
  // Two hours west, 13:05:09 local is 15:05:09 UTC, three hours after T.
  EXPECT_EQ(calc_parsetime("250324130509", PROTOCOL_CIMD2), T + 3 * 3600);
  // This leaves the C library on its default zone. The setenv() below is deliberately not followed
  // by tzset(), so the parse itself has to notice the changed variable.
  unsetenv("TZ");
  tzset();
  setenv("TZ", "UTC-1", 1);
  EXPECT_EQ(calc_parsetime("250324130509", PROTOCOL_CIMD2), T);
}

TEST_F(LocalTime, StampsReadBack)
{
  for (int protocol : {PROTOCOL_CIMD2, PROTOCOL_HTTP}) {
    // 200 days and 17 seconds on is 10 October 2025, 13:05:26 local, so month, day and seconds all
    // differ from those of T.
    time_t t = T + 86400 * 200 + 17;
    EXPECT_EQ(calc_parsetime(prototime(t, protocol, nullptr, 0).c_str(), protocol), t);
  }
  // UCP stamps carry seconds only on request, and without them the text would parse to 0.
  EXPECT_EQ(calc_parsetime(prototime(T, PROTOCOL_UCP, nullptr, PROTOTIME_SECONDS).c_str(),
                           PROTOCOL_UCP),
            T);
}

TEST(XTime, OffsetShiftsWallClock)
{
  set_time_offset(3600);
  time_t now = time(nullptr);
  time_t shifted = xgetsecs2(__func__);
  // One second of slack each way, because the second may turn between the two clock reads.
  EXPECT_GE(shifted - now, 3599);
  EXPECT_LE(shifted - now, 3601);
  time_t s = 0;
  // Starting at -1 makes the range checks below fail if a call leaves its fraction unwritten.
  long us = -1, ms = -1;
  xgettime2(&s, &us);
  EXPECT_GE(s - now, 3599);
  EXPECT_LE(s - now, 3601);
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  xgettime(&s, &ms);
  EXPECT_GE(s - now, 3599);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
  // The interval clock does not move with the offset.
  time_t mono = get_timing_secs();
  // The offset applies to the whole process, so it has to be cleared before other tests read the
  // clock.
  set_time_offset(0);
  EXPECT_LE(get_timing_secs() - mono, 1);
  EXPECT_LE(xgetsecs2(__func__) - time(nullptr), 1);
}

// The whole seconds and the precise time are one clock: read one after
// the other, time never runs back, also across the turn of a second
// (where a coarse clock still shows the last second for a few
// milliseconds). Two turns of the second are watched.
TEST(XTime, SecondsAndPreciseTimeAgreeAcrossSecondEdges)
{
  time_t first = 0;
  // The microseconds are optional; a null pointer skips them.
  xgettime2(&first, nullptr);
  long reads = 0;
  for (time_t at = first; at < first + 2; reads++) {
    time_t before = 0, after = 0;
    long usecs = 0;
    // Each round brackets the whole-second read between two precise reads, so before <= secs <=
    // after must hold whenever the second turns.
    xgettime2(&before, &usecs);
    time_t secs = xgetsecs2(__func__);
    xgettime2(&after, nullptr);
    ASSERT_LE(before, secs) << "after " << reads << " reads, " << usecs << " us into second " << before;
    ASSERT_LE(secs, after) << "after " << reads << " reads";
    // The clock under test also drives the loop, which ends once it shows two seconds past the
    // first reading.
    at = after;
  }
}

TEST(XTime, PauseSleepsAtLeastThatLong)
{
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  xpause(30);
  xpause(0);
  clock_gettime(CLOCK_MONOTONIC, &b);
  // Only a lower bound is checked, since a busy machine may wake the process late; 29 instead of
  // 30 leaves a millisecond for rounding. The zero pause merely has to return.
  EXPECT_GE((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000, 29);
}

/* ---- validity periods ---------------------------------------------- */

TEST(ValidityPeriod, CalcAndParse)
{
  const int week = 604800, day = 86400;
  struct {
    // The value rises in four steps: 5 minutes up to 143 (12 hours), 30 minutes up to 167 (a day),
    // days up to 196, then weeks up to 255. So 3600 / 300 - 1 = 11, and 45000 is half an hour past
    // 12 hours, giving 144. Periods between two steps round down, as 31 days does to 196; the ends
    // are clamped to 0 and 255.
    int secs, vp;
  } calc[] = {
      {0, 0},           {299, 0},         {300, 0},         {600, 1},
      {3600, 11},       {43200, 143},     {45000, 144},     {86400, 167},
      {2 * day, 168},   {30 * day, 196},  {31 * day, 196},  {5 * week, 197},
      {10 * week, 202}, {63 * week, 255}, {64 * week, 255}, {1000 * week, 255},
      {-5, 0},
  };
  for (const auto &tc : calc)
    EXPECT_EQ(gsm340_calcvp(tc.secs), tc.vp) << tc.secs;

  struct {
    // The reverse table: 0 already means 5 minutes, and a value outside 0 to 255 gives 0 seconds.
    int vp, secs;
  } parse[] = {
      {0, 300},         {11, 3600},      {143, 43200},     {144, 45000},  {167, 86400},
      {168, 2 * day},   {196, 30 * day}, {197, 5 * week},  {202, 10 * week},
      {255, 63 * week}, {256, 0},        {-1, 0},
  };
  for (const auto &tc : parse)
    EXPECT_EQ(gsm340_parsevp(tc.vp), tc.secs) << tc.vp;

  // Parsing yields the exact length of a step, so each of the 256 values must come back unchanged.
  for (int vp = 0; vp <= 255; vp++)
    EXPECT_EQ(gsm340_calcvp(gsm340_parsevp(vp)), vp);
}

/* ---- protocol helpers ----------------------------------------------- */

TEST(Checksum, ByteSumModulo256)
{
  // 97 + 98 + 99 = 294 = 0x126, of which the low byte 0x26 stays. A length of -1 means the text's
  // own length.
  EXPECT_EQ(calc_checksum("abc", 3), 0x26);
  EXPECT_EQ(calc_checksum("abc", -1), 0x26);
  EXPECT_EQ(calc_checksum("\xff\x01", 2), 0);
  EXPECT_EQ(calc_checksum(nullptr, 4), 0);

  vbuf_t *v = vbuf_createbuf("abc");
  // Two hex digits are appended and the new total length is returned, 3 + 2 = 5.
  EXPECT_EQ(append_checksum(v, 0), 5);
  EXPECT_EQ(text(v), "abc26");

  // UCP leaves the leading STX out by starting at offset 1.
  v = vbuf_createbuf("\x02" "01/00045/O/60/1234567/6/5/1/////////");
  // Must be summed before append_checksum() adds its two digits, or they would be counted too.
  int sum = calc_checksum(v->ptr + 1, (int)v->len - 1);
  append_checksum(v, 1);
  char hex[3];
  snprintf(hex, sizeof hex, "%02X", sum);
  std::string s = text(v);
  EXPECT_EQ(s.substr(s.size() - 2), hex);

  v = vbuf_createbuf("ab");
  append_checksum(v, 10); // nothing past the end: sum 0
  EXPECT_EQ(text(v), "ab00");
}

TEST(Swap, ByteOrder)
{
  uint16_t s = 0x1234;
  swap_2bytes(&s);
  EXPECT_EQ(s, 0x3412);
  // With a 64-bit unsigned long only the low four bytes are swapped and the upper four come out as
  // zero.
  unsigned long l = 0xAABBCCDD11223344UL;
  swap_4bytes(&l);
  EXPECT_EQ(l, 0x44332211UL);
}

/* ---- text and timeval helpers --------------------------------------- */

TEST(UnescapeUrl, DecodesInPlace)
{
  // A decoded "%2B" stays a plus sign and is not turned into a space afterwards. An escape cut
  // short by the end of the input is dropped, while a "%" followed by characters that are not hex
  // digits stays as it is.
  struct {
    const char *in;
    int len; // -1: the text's length
    std::string out;
  } cases[] = {
      {"a%2Bb+c", -1, "a+b c"},
      {"%41%4a%4A", -1, "AJJ"},
      {"100%", -1, "100"},
      {"x%4", -1, "x"},
      {"%zz%", -1, "%zz"},
      {"a%00b", -1, std::string("a\0b", 3)},
      {"abcdef", 3, "abc"},
      {"ab%41cd", 4, "ab"}, // "%41" does not fit in 4 bytes
      {"", -1, ""},
  };
  for (const auto &tc : cases) {
    // Decoding overwrites its input, so each case works on a copy of the literal.
    std::string buf(tc.in);
    int len = unescape_url(buf.data(), tc.len < 0 ? (int)buf.size() : tc.len);
    // Compared by the returned length, because a decoded "%00" would end a C string early.
    EXPECT_EQ(std::string(buf.data(), (size_t)len), tc.out) << tc.in;
    EXPECT_EQ(buf.c_str()[len], '\0') << tc.in;
  }
  EXPECT_EQ(unescape_url(nullptr, 3), 0);
}

TEST(Timeval, AssignCompareDiffAdd)
{
  timeval a, b, r;
  // tv_assign() takes milliseconds as its last argument, tv_assign2() microseconds.
  tv_assign(&a, 1, 900);
  EXPECT_EQ(a.tv_sec, 1);
  EXPECT_EQ(a.tv_usec, 900000);
  tv_assign2(&b, 3, 100000);
  // The result is the second time minus the first: 3.1 - 1.9 = 1.2, which borrows a second for the
  // fraction.
  tv_diff(&a, &b, &r);
  EXPECT_EQ(r.tv_sec, 1);
  EXPECT_EQ(r.tv_usec, 200000);
  // In a negative difference both parts carry the sign: -1.2 is -1 and -200000, not -2 and 800000.
  tv_diff(&b, &a, &r);
  EXPECT_EQ(r.tv_sec, -1);
  EXPECT_EQ(r.tv_usec, -200000);
  // A null time counts as zero on either side.
  tv_diff(nullptr, &b, &r);
  EXPECT_EQ(r.tv_sec, 3);
  EXPECT_EQ(r.tv_usec, 100000);
  tv_diff(&b, nullptr, &r);
  EXPECT_EQ(r.tv_sec, -3);
  EXPECT_EQ(r.tv_usec, -100000);

  EXPECT_LT(tv_compare(&a, &b), 0);
  EXPECT_GT(tv_compare(&b, &a), 0);
  EXPECT_EQ(tv_compare(&a, &a), 0);
  timeval a2;
  // One microsecond apart within the same second, so the fraction has to decide.
  tv_assign2(&a2, 1, 900001);
  EXPECT_LT(tv_compare(&a, &a2), 0);
  // Null sorts before a given time.
  EXPECT_EQ(tv_compare(nullptr, &a), -1);
  EXPECT_EQ(tv_compare(&a, nullptr), 1);

  tv_add(&a, &b); // 1.9 + 3.1
  // 900000 + 100000 fills a whole second, which must be carried: 1 + 3 + 1 = 5 and no
  // microseconds.
  EXPECT_EQ(a.tv_sec, 5);
  EXPECT_EQ(a.tv_usec, 0);
  tv_add(&a, nullptr);
  EXPECT_EQ(a.tv_sec, 5);
}

TEST(Timeval, Parse)
{
  // "0.9999999" rounds to 1000000 microseconds and has to carry into the seconds. Negative,
  // non-numeric and far too large values are refused.
  struct {
    const char *text;
    int ok;
    long sec, usec;
  } cases[] = {
      {"1.5", 1, 1, 500000},  {"0.1", 1, 0, 100000}, {"1.9", 1, 1, 900000},
      {"42", 1, 42, 0},       {"0", 1, 0, 0},        {"-1", 0, 0, 0},
      {"abc", 0, 0, 0},       {"nan", 0, 0, 0},      {"1e300", 0, 0, 0},
      {"0.9999999", 1, 1, 0},
  };
  for (const auto &tc : cases) {
    // Preset to a value no case expects, so success reported without storing a result is caught.
    timeval tv{-7, -7};
    EXPECT_EQ(tv_parse(&tv, tc.text), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(tv.tv_sec, tc.sec) << tc.text;
      EXPECT_EQ(tv.tv_usec, tc.usec) << tc.text;
    }
  }
  // With no place for the result the text is still checked.
  EXPECT_EQ(tv_parse(nullptr, "1"), 1);
  timeval tv;
  EXPECT_EQ(tv_parse(&tv, nullptr), 0);
}

/* ---- directories and files ------------------------------------------ */

class TempDir : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp() writes the final name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/quz-xtime-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved_quzdir = quzdir;
    // The global gets a heap copy of its own, which TearDown() frees before it puts the old
    // pointer back.
    quzdir = xstrdup(dir.c_str());
  }
  void TearDown() override
  {
    kjo_free(quzdir);
    quzdir = saved_quzdir;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // The mode must be exactly 0700: access for the owner and for nobody else.
  static bool is_private_dir(const std::string &path)
  {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
  }
  std::string dir;
  char *saved_quzdir = nullptr;
};

TEST_F(TempDir, SpoolDirectoryChoices)
{
  // Without a name the directory is "spool" below quzdir, a relative name also goes below quzdir,
  // and an absolute path is taken as given. The returned path belongs to the caller.
  char *sd = spooldir_init_path(nullptr);
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(std::string(sd), dir + "/spool");
  EXPECT_TRUE(is_private_dir(sd));
  kjo_free(sd);

  sd = spooldir_init_path("queue");
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(std::string(sd), dir + "/queue");
  EXPECT_TRUE(is_private_dir(sd));
  kjo_free(sd);

  std::string abs = dir + "/elsewhere";
  sd = spooldir_init_path(abs.c_str());
  ASSERT_NE(sd, nullptr);
  EXPECT_EQ(std::string(sd), abs);
  kjo_free(sd);

  // An existing directory is used as it is; the probe file is gone.
  sd = spooldir_init_path(abs.c_str());
  ASSERT_NE(sd, nullptr);
  kjo_free(sd);
  // ls -A lists dot files too, so a hidden leftover would also fail the check.
  std::string ls = "test -z \"$(ls -A '" + abs + "')\"";
  EXPECT_EQ(system(ls.c_str()), 0);
}

TEST_F(TempDir, SpoolDirectoryFailures)
{
  std::string file = dir + "/plainfile";
  int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // Exists but takes no files; and cannot be created below a file.
  EXPECT_EQ(spooldir_init_path(file.c_str()), nullptr);
  EXPECT_EQ(spooldir_init_path((file + "/sub").c_str()), nullptr);
  // Only the last part of a path is created, so a missing parent makes the call fail.
  EXPECT_EQ(spooldir_init_path("missing/deeper"), nullptr);
}

TEST_F(TempDir, UnlinkFilesAndEmptyDirectories)
{
  std::string file = dir + "/f", sub = dir + "/d", full = dir + "/full";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  mkdir(sub.c_str(), 0700);
  mkdir(full.c_str(), 0700);
  close(open((full + "/x").c_str(), O_CREAT | O_WRONLY, 0600));

  EXPECT_EQ(kjo_unlink(file.c_str()), 0);
  EXPECT_EQ(access(file.c_str(), F_OK), -1);
  EXPECT_EQ(kjo_unlink(sub.c_str()), 0);
  EXPECT_EQ(access(sub.c_str(), F_OK), -1);
  EXPECT_EQ(kjo_unlink(file.c_str()), -1);
  // Relies on errno still being that of the failed call just above, so nothing may be put between
  // the two.
  EXPECT_EQ(errno, ENOENT);
  // A directory that still holds a file is refused and left in place.
  EXPECT_EQ(kjo_unlink(full.c_str()), -1);
  EXPECT_EQ(access(full.c_str(), F_OK), 0);
  EXPECT_EQ(kjo_unlink(nullptr), -1);
}

TEST(XTime, InstallDirectory)
{
  const char *old = getenv("QUZDIR");
  // Copied before the variable changes; afterwards old is only compared with null, as its text may
  // be gone.
  std::string saved = old != nullptr ? old : "";
  setenv("QUZDIR", "/opt/quz", 1);
  char *d = quzdir_init();
  EXPECT_STREQ(d, "/opt/quz");
  kjo_free(d);
  unsetenv("QUZDIR");
  d = quzdir_init();
  // The fallback when the variable is not set.
  EXPECT_STREQ(d, "/etc/quz");
  kjo_free(d);
  if (old != nullptr)
    setenv("QUZDIR", saved.c_str(), 1);
}

/* ---- command line ---------------------------------------------------- */

namespace {

/* Runs fn in a child whose standard error is what comes back; its
 * standard output goes nowhere. */
ChildRun stderr_of(const std::function<void()> &fn)
{
  return run_in_child([&fn] {
    // Order matters: standard error must take over the captured descriptor before standard output
    // moves to /dev/null, or both would end up there.
    dup2(STDOUT_FILENO, STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    fn();
  });
}

} // namespace

TEST(CommandLine, CheckargEndsProgramWithoutValue)
{
  // The numbers are the option's index and the argument count. Index 2 of 3 is the last argument,
  // so no value can follow; with index 1 below, argument 2 is the value.
  ChildRun missing = stderr_of([] { checkarg("-c", 2, 3); });
  EXPECT_EQ(missing.out, "Option -c requires an argument.\n");
  EXPECT_TRUE(WIFEXITED(missing.status) && WEXITSTATUS(missing.status) == 1);

  ChildRun present = run_in_child([] { checkarg("-c", 1, 3); });
  EXPECT_EQ(present.out, "");
  EXPECT_TRUE(WIFEXITED(present.status) && WEXITSTATUS(present.status) == 0);
}

TEST(CommandLine, InvalidOptionText)
{
  ChildRun run = stderr_of([] { fail_invalidoption("quzclient", "-x"); });
  EXPECT_EQ(run.out, "Invalid option -x\nRun \"quzclient --help\" for more information on "
                     "options.\n");
}

TEST(CommandLine, WindowSizeOfTerminal)
{
  ChildRun run = run_in_child([] {
    int master, slave;
    struct winsize ws = {};
    ws.ws_row = 40;
    ws.ws_col = 132;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
      _exit(3);
    // The size is asked of standard output, so the terminal stands in for it during the call. The
    // captured descriptor is put back before printing, or the result would go to the terminal.
    int saved = dup(STDOUT_FILENO);
    dup2(slave, STDOUT_FILENO);
    int rows = 0, cols = 0;
    int rc = stty_getwinsize(&rows, &cols);
    dup2(saved, STDOUT_FILENO);
    printf("%d %d %d", rc, rows, cols);
  });
  EXPECT_EQ(run.out, "0 40 132");
  int rows = -1;
  // Here standard output stays the capture pipe, and the null pointer leaves out the columns.
  ChildRun notty = run_in_child([&] { printf("%d", stty_getwinsize(&rows, nullptr)); });
  EXPECT_EQ(notty.out, "-1"); // a pipe has no window size
}

} // namespace
