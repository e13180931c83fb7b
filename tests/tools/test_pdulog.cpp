// Reading PDU logs: the line grammar the connector engine writes, the
// fields, and the order of rotated files.
#include <gtest/gtest.h>

#include "pdulog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Returns "<unset>" for a group that took no part in the match, so one string comparison checks
// both content and absence. The text is built from pointer and length, without relying on a
// terminator.
std::string group(const pdu_line_t &m, int g)
{
  const char *p = nullptr;
  size_t n = 0;
  if (!pdu_line_group(&m, g, &p, &n))
    return "<unset>";
  return std::string(p, n);
}

TEST(PduLine, RecognisesTheWritersForms)
{
  // Only the groups listed in a case are compared. In the first case the port group takes the rest
  // of the line, "2775, handled by thread 00", so a reader of that group gets more than digits. In
  // the last case a Read without an op leaves both op groups unset, while "trn:1" still lands in
  // the fields.
  struct {
    const char *line;
    std::vector<std::pair<int, const char *>> groups;
  } cases[] = {
      {"2024-03-01 12:00:00.123456 INFO     (smsc1,3) Connected to 10.0.0.1:2775, handled by thread 00",
       {{PDU_G_TIME, "2024-03-01 12:00:00.123456"}, {PDU_G_CONNECTOR, "smsc1"}, {PDU_G_INSTANCE, "3"},
        {PDU_G_CONN_HOST, "10.0.0.1"}, {PDU_G_CONN_PORT, "2775, handled by thread 00"}, {PDU_G_RW, "<unset>"}}},
      {"2024-03-01 12:00:00.123456 INFO     (in,0) Incoming connection from 127.0.0.1:4000 accepted",
       {{PDU_G_IN_ADDR, "127.0.0.1"}, {PDU_G_IN_PORT, "4000"}, {PDU_G_IN_REST, "accepted"}}},
      {"2024-03-01 12:00:00.123456 INFO     (in,0) Disconnected from 127.0.0.1:4000",
       {{PDU_G_DISC_REST, "127.0.0.1:4000"}, {PDU_G_FIELDS, "<unset>"}}},
      {"2024-03-01 12:00:00.123456 INFO     (s,12) Write op:0x00000004 (SUBMIT_SM) status:0 trn:7 DATACODING:8",
       {{PDU_G_RW, "Write"}, {PDU_G_OPCODE, "0x00000004"}, {PDU_G_OPNAME, "SUBMIT_SM"},
        {PDU_G_FIELDS, "status:0 trn:7 DATACODING:8"}, {PDU_G_INSTANCE, "12"}}},
      {"2024-03-01 12:00:00.123456 INFO     (u,1) Read op: 51 (SUBMIT_SHORT_MESSAGE)",
       {{PDU_G_RW, "Read"}, {PDU_G_OPCODE, "51"}, {PDU_G_OPNAME, "SUBMIT_SHORT_MESSAGE"}, {PDU_G_FIELDS, "<unset>"}}},
      {"2024-03-01 12:00:00.123456 DEBUG (x,1) Read trn:1",
       {{PDU_G_RW, "Read"}, {PDU_G_OPCODE, "<unset>"}, {PDU_G_OPNAME, "<unset>"}, {PDU_G_FIELDS, "trn:1"}}},
  };
  for (const auto &c : cases) {
    pdu_line_t m;
    std::string line = c.line;
    // This check is fatal because the groups of an unmatched line mean nothing; it ends the whole
    // test, not just this case.
    ASSERT_EQ(pdu_line_match(line.data(), line.size(), &m), 1) << line;
    for (const auto &g : c.groups)
      EXPECT_EQ(group(m, g.first), g.second) << line << " group " << g.first;
  }
}

TEST(PduLine, RefusesWhatIsNotALogLine)
{
  const char *bad[] = {
      "",
      "2024-03-01 12:00:00 INFO     (smsc1,3) Read op:0x1 (X) trn:1",     // no fraction
      "2024-03-01 12:00:00.123456 INFO     (smsc1,) Read",                // no instance
      "2024-03-01 12:00:00.123456 INFO     (smsc1,-1) Read",              // negative instance
      "2024-03-01 12:00:00.123456 INFO     (smsc1,3) Sent op:1",           // no known form
      "garbage (smsc1,3) Read op:1",
  };
  for (const char *line : bad) {
    pdu_line_t m;
    EXPECT_EQ(pdu_line_match(line, strlen(line), &m), 0) << line;
  }
}

TEST(PduLine, FieldsAreWalkedFromTheEndOfEachMatch)
{
  // "junk" has no colon and "last:" has no value, so neither is reported or counted. The first
  // colon splits a pair: "tail:x:y" gives the key "tail" and the value "x:y".
  std::string fields = "status:0 trn:7  junk SYSTEMID:acme tail:x:y last:";
  std::vector<std::pair<std::string, std::string>> seen;
  // A lambda without captures converts to a plain function pointer, so the vector has to travel
  // through the void pointer argument.
  int n = pdu_fields_foreach(fields.data(), fields.size(),
                             [](const char *k, size_t kl, const char *v, size_t vl, void *arg) {
                               static_cast<std::vector<std::pair<std::string, std::string>> *>(arg)
                                   ->emplace_back(std::string(k, kl), std::string(v, vl));
                               return 0;
                             },
                             &seen);
  std::vector<std::pair<std::string, std::string>> want = {
      {"status", "0"}, {"trn", "7"}, {"SYSTEMID", "acme"}, {"tail", "x:y"}};
  EXPECT_EQ(n, 4);
  EXPECT_EQ(seen, want);
}

class LogFiles : public ::testing::Test {
protected:
  void SetUp() override
  {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/quz_pdulog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // The temporary stream is flushed and closed at the end of the statement, so the text is
  // complete before a test reads the file.
  void write(const std::string &name, const std::string &text)
  {
    std::ofstream(dir_ + "/" + name) << text;
  }
  // The suffix is the highest rotation number to read; 0 leaves only the base file. One buffer
  // serves all lines, so each is copied into a string before the next read.
  std::vector<std::string> read_all(const std::string &name, int suffix)
  {
    std::vector<std::string> lines;
    logfile_t *lf = logfile_create((dir_ + "/" + name).c_str(), suffix);
    vbuf_t line;
    vbuf_init0(&line);
    while (logfile_readline(lf, &line) == 0)
      lines.push_back(vbuf_notnull(&line));
    vbuf_freeptr(&line);
    logfile_free(lf);
    return lines;
  }
  std::string dir_;
};

TEST_F(LogFiles, RotationsAreReadOldestFirstSkippingGaps)
{
  write("pdu.a.3", "three\n");
  // Without a final newline, "uno" must still come out as a line of its own and not run into
  // "base" from the next file.
  write("pdu.a.1", "one\nuno");
  write("pdu.a", "base\n");
  // Number 10 lies above the limit of 9 used below, so it must stay out although the file exists.
  write("pdu.a.10", "beyond\n");
  EXPECT_EQ(read_all("pdu.a", 9), (std::vector<std::string>{"three", "one", "uno", "base"}));
  EXPECT_EQ(read_all("pdu.a", 2), (std::vector<std::string>{"one", "uno", "base"}));
  EXPECT_EQ(read_all("pdu.a", 0), (std::vector<std::string>{"base"}));
  EXPECT_EQ(read_all("pdu.missing", 9), (std::vector<std::string>{}));
}

TEST_F(LogFiles, ALineLongerThanAnyBufferIsReadWhole)
{
  std::string big(200000, 'z');
  // The short lines on both sides show that the long one neither swallows its neighbours nor is
  // split into several.
  write("pdu.big", "x\n" + big + "\ny\n");
  auto lines = read_all("pdu.big", 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], big);
}

TEST_F(LogFiles, SortedByModificationTimeStably)
{
  write("old", "");
  write("new", "");
  write("mid", "");
  auto stamp = [this](const char *name, time_t t) {
    // The first entry is the access time, the second the modification time. Setting them
    // explicitly keeps the test independent of how quickly the files were written.
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), ts, 0);
  };
  stamp("old", 1000);
  stamp("mid", 2000);
  stamp("new", 3000);
  // The callback frees each log when the list is freed, so the test does not free them one by one.
  pbuf_t *logs = pbuf_create(4, 8, [](void *p) { logfile_free(static_cast<logfile_t *>(p)); });
  for (const char *n : {"new", "old", "mid"})
    pbuf_append(logs, logfile_create((dir_ + "/" + n).c_str(), 0));
  logfile_sort_by_mtime(logs);
  std::vector<std::string> order;
  // The name holds the full path; the offset skips the directory and the slash after it.
  for (int i = 0; i < pbuf_size(logs); i++)
    order.push_back(vbuf_notnull(&static_cast<logfile_t *>(pbuf_getat(logs, i))->name) + dir_.size() + 1);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "mid", "new"}));
  pbuf_free(logs);
}

} // namespace
