/*
 * test_yrpio.cpp - frames of the own protocol: the writer byte for byte,
 * the reader over a socket pair (deadlines, broken streams, slow frames),
 * the chunk parser of batches and a round trip.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "yrpio.h"

namespace {

using Options = std::vector<std::pair<int, std::string>>;

// The fixture holds both ends of a socket pair. The code under test reads and writes through fb,
// the test plays the other side on the raw descriptor peer, and oh collects the options of the
// frames read.
class YrpFrames : public ::testing::Test {
protected:
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  void SetUp() override
  {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fb = fb_create(sv[0]);
    peer = sv[1];
    yrp_oh_init(&oh, 4);
  }
  void TearDown() override
  {
    yrp_oh_destroy(&oh);
    yrp_close(fb);
    // A test that closes its end early sets peer to -1, so that the descriptor is not closed a
    // second time here.
    if (peer >= 0)
      close(peer);
  }

  // The bytes are written before anyone reads them, in the same thread, so they must fit into the
  // socket's buffer. A failed assertion leaves just this helper, and the test goes on.
  void send(const std::string &bytes) const { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }

  static std::string encode(int op, const Options &options)
  {
    yrp_oh_t list;
    yrp_oh_init(&list, 4);
    for (const auto &o : options)
      yrp_option_add2(&list, o.first, o.second.data(), (int)o.second.size());
    vbuf_t out;
    vbuf_init0(&out);
    yrp_encode(op, &list, &out);
    std::string bytes(vbuf_notnull(&out), vbuf_length(&out));
    vbuf_freeptr(&out);
    yrp_oh_destroy(&list);
    return bytes;
  }

  // The options come back in list order, with duplicates kept, so comparing the result also checks
  // the order in which they were read.
  static Options options_of(const yrp_oh_t *list)
  {
    Options out;
    for (int i = 0; i < list->noptions; i++)
      out.emplace_back(list->options[i]->key,
                       std::string(vbuf_notnull(&list->options[i]->vbuf), vbuf_length(&list->options[i]->vbuf)));
    return out;
  }

  int read_with(int tenths)
  {
    deadline_t d;
    deadline_init(tenths, &d);
    return yrp_read_operation_with_deadline(fb, &oh, &d);
  }

  BUFF *fb = nullptr;
  int peer = -1;
  yrp_oh_t oh;
};

// A frame is 0x02, the operation in three digits, a line for each option and 0x03. Keys 14, 16 and
// 210 have their values written as hex, the others as they are. The SENDMESSAGE example adds up to
// 5 + 8 + 15 + 1 = 29 bytes.
TEST_F(YrpFrames, WriterIsByteExact)
{
  struct Case {
    const char *what;
    int op;
    Options options;
    // The literals are split behind \x02 because a hex escape takes in all hex digits that follow,
    // and would swallow the operation number.
    std::string bytes;
  } cases[] = {
      {"a frame without options", 3, {}, std::string("\x02" "003\n\x03")},
      {"destination and hex-coded MESSAGE", 2, {{8, "123"}, {16, "hello"}},
       std::string("\x02" "002\n008:123\n016:68656C6C6F\n\x03")},
      {"binary MESSAGE bytes", 2, {{16, std::string("\x00\xff", 2)}}, std::string("\x02" "002\n016:00FF\n\x03")},
      {"UDH and ORIGINAL_UDH hex-coded too", 2, {{14, std::string("\x05\x00\x03", 3)}, {210, "\x01"}},
       std::string("\x02" "002\n014:050003\n210:01\n\x03")},
      {"short keys padded, long keys whole, colons kept", 101, {{1, "a:b"}, {1000, "x"}, {40, ""}},
       std::string("\x02" "101\n001:a:b\n1000:x\n040:\n\x03")},
      {"a reply number", 105, {{40, "0"}, {127, "12.5"}}, std::string("\x02" "105\n040:0\n127:12.5\n\x03")},
  };
  for (const Case &c : cases)
    EXPECT_EQ(encode(c.op, c.options), c.bytes) << c.what;
  // The documented SENDMESSAGE example is 29 bytes long.
  EXPECT_EQ(encode(2, {{8, "123"}, {16, "hello"}}).size(), 29u);
}

TEST_F(YrpFrames, WriterSkipsDeletedAndKeylessOptions)
{
  yrp_oh_t list;
  yrp_oh_init(&list, 4);
  yrp_option_add(&list, YRP_KEY_DESTADDR, "1");
  yrp_option_add(&list, YRP_KEY_SOURCEADDR, "2");
  // The option stays in the list and is merely marked, so the writer has to check the mark. The
  // next one has a negative key, which also leaves no line in the frame.
  yrp_option_setdeleted(yrp_option_get0(&list, YRP_KEY_SOURCEADDR), 1);
  yrp_oh_add0(&list, yrp_option_create_string(-4, "x", 1));
  vbuf_t out;
  vbuf_init0(&out);
  yrp_encode(2, &list, &out);
  EXPECT_EQ(std::string(vbuf_notnull(&out)), std::string("\x02" "002\n008:1\n\x03"));
  vbuf_freeptr(&out);
  yrp_oh_destroy(&list);
}

TEST_F(YrpFrames, ReaderCases)
{
  struct Case {
    const char *what;
    std::string bytes;
    // The operation number of a frame that was read, even an unknown one such as 77, or -2 when
    // the stream does not follow the format.
    int result;
    // The reader leaves hex values as text, although the writer codes them: "016:00FF" yields the
    // four characters "00FF", and decoding is left to the caller.
    Options options;
    std::string left; // what stays unread behind the frame
  } cases[] = {
      {"plain frame", std::string("\x02" "002\n008:123\n016:68656C6C6F\n\x03"), 2,
       {{8, "123"}, {16, "68656C6C6F"}}, ""},
      {"hex stays hex", std::string("\x02" "002\n016:00FF\n\x03"), 2, {{16, "00FF"}}, ""},
      {"colon inside the value, empty value", std::string("\x02" "010\n001:a:b:c\n040:\n\x03"), 10,
       {{1, "a:b:c"}, {40, ""}}, ""},
      {"line without colon skipped, key 0 dropped", std::string("\x02" "002\n008\n000:x\n022:u\n\x03"), 2,
       {{22, "u"}}, ""},
      {"carriage returns vanish", std::string("\x02" "002\r\n008:1\r2\r\n\x03"), 2, {{8, "12"}}, ""},
      {"fourth header byte not looked at", std::string("\x02" "013X008:1\n\x03"), 13, {{8, "1"}}, ""},
      {"ETX ends the frame, nothing after consumed", std::string("\x02" "003\n\x03" "rest"), 3, {}, "rest"},
      {"letters instead of a key", std::string("\x02" "002\nabc:1\n\x03"), -2, {}, ""},
      {"negative key", std::string("\x02" "002\n-5:1\n\x03"), -2, {}, ""},
      {"bad first byte", std::string("X002\n\x03"), -2, {}, ""},
      {"negative operation", std::string("\x02" "-05\n\x03"), -2, {}, ""},
      {"unknown operation is still read", std::string("\x02" "077\n\x03"), 77, {}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets a new socket pair and an empty list. A refused frame may leave bytes unread,
    // and these would be taken for the start of the next row's frame.
    TearDown();
    SetUp();
    send(c.bytes);
    EXPECT_EQ(read_with(20), c.result);
    if (c.result >= 0) {
      EXPECT_EQ(options_of(&oh), c.options);
    }
    if (!c.left.empty()) {
      char buf[16] = {};
      // Reading the rest through fb, not the raw socket, also finds bytes that its buffer had
      // already fetched along with the frame.
      EXPECT_EQ(xbreadt(fb, buf, (int)c.left.size(), nullptr), (int)c.left.size());
      EXPECT_EQ(std::string(buf), c.left);
    }
  }
}

TEST_F(YrpFrames, LongLinesAreCollectedWhole)
{
  std::string value(5000, 'a');
  // Two different letters on either side of position 1024 make a byte that is lost, doubled or
  // swapped there visible among the equal ones.
  value[1023] = 'b';
  value[1024] = 'c';
  send("\x02" "002\n016:" + value + "\n\x03");
  EXPECT_EQ(read_with(50), 2);
  EXPECT_EQ(yrp_oh_get(&oh, YRP_KEY_MESSAGE), value);
}

// The two failures must stay apart: -1 means the deadline passed before a frame was whole, -2 that
// the stream is broken or closed.
TEST_F(YrpFrames, IncompleteFrameTimesOutAndClosedStreamIsBroken)
{
  EXPECT_EQ(read_with(2), -1) << "nothing at all";
  send("\x02" "00");
  EXPECT_EQ(read_with(2), -1) << "a header cut short";
  TearDown();
  SetUp();
  send("\x02" "002\n008:12");
  EXPECT_EQ(read_with(2), -1) << "a line cut short";
  TearDown();
  SetUp();
  close(peer);
  peer = -1;
  EXPECT_EQ(read_with(10), -2) << "closed before a frame";
}

TEST_F(YrpFrames, PolledReadFinishesAStartedFrameUnderItsOwnDeadline)
{
  // The first byte comes within the poll; the rest trickles in well after
  // the poll's deadline and the frame is still read whole.
  std::thread writer([this] {
    std::string frame("\x02" "002\n008:4917\n016:414243\n\x03");
    for (char ch : frame) {
      (void)!write(peer, &ch, 1);
      // Twenty-five pauses lie between the first and the last of the 26 bytes, so the frame takes
      // at least a second to arrive.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  });
  deadline_t poll;
  deadline_init(10, &poll);
  int op = yrp_read_operation_polled(fb, &oh, &poll, YRP_FRAME_TIMEOUT);
  // The thread uses peer and must be joined before the test ends, since destroying a running
  // std::thread terminates the program. No assertion that returns early may stand before this
  // line.
  writer.join();
  EXPECT_EQ(op, 2);
  EXPECT_EQ(options_of(&oh), (Options{{8, "4917"}, {16, "414243"}}));
}

// This parser differs from the stream reader: it keeps carriage returns, and a line without a
// colon ends the parsing where the reader would skip it. Its result is the number of options
// stored, not an operation.
TEST_F(YrpFrames, ChunkParserOfBatches)
{
  struct Case {
    const char *what;
    std::string chunk; // behind the 0x02
    int count;
    Options options;
  } cases[] = {
      {"two lines", "002\n008:1\n016:6869\n\x03", 2, {{8, "1"}, {16, "6869"}}},
      {"carriage return kept", "002\n008:1\r\n\x03", 1, {{8, "1\r"}}},
      {"stops at the first bad line, keeps what came before", "002\n008:1\nzz\n009:2\n\x03", 1, {{8, "1"}}},
      {"bytes after the last line end not parsed", "002\n008:1\n009:2\x03", 1, {{8, "1"}}},
      {"nothing behind the header", "002\n", 0, {}},
      {"shorter than a header", "00", 0, {}},
  };
  for (const Case &c : cases) {
    yrp_oh_t list;
    yrp_oh_init(&list, 2);
    EXPECT_EQ(yrp_process_chunk(c.chunk.data(), (int)c.chunk.size(), &list), c.count) << c.what;
    EXPECT_EQ(options_of(&list), c.options) << c.what;
    yrp_oh_destroy(&list);
  }
}

TEST_F(YrpFrames, ParseLine)
{
  EXPECT_EQ(yrp_parse_line("022:alice", &oh), 0);
  // A line without a colon is no error but stores nothing, as the final list shows. An empty key
  // and one too large for an int are errors.
  EXPECT_EQ(yrp_parse_line("23", &oh), 0);
  EXPECT_EQ(yrp_parse_line(":x", &oh), -1);
  EXPECT_EQ(yrp_parse_line("99999999999:x", &oh), -1);
  EXPECT_EQ(options_of(&oh), (Options{{22, "alice"}}));
}

TEST_F(YrpFrames, RoundTripAndClientCalls)
{
  // Encoding what was read gives the read text back for text options.
  std::string frame("\x02" "002\n008:123\n022:bob\n059:out\n\x03");
  send(frame);
  ASSERT_EQ(read_with(20), 2);
  vbuf_t again;
  vbuf_init0(&again);
  // This holds for text options alone. A MESSAGE read as "6869" would be hex-coded once more and
  // written as "36383639".
  yrp_encode(2, &oh, &again);
  EXPECT_EQ(std::string(vbuf_notnull(&again)), frame);
  vbuf_freeptr(&again);

  ASSERT_EQ(yrp_logon(fb, "alice", "pw"), 0);
  ASSERT_EQ(yrp_logoff(fb), 0);
  char buf[64] = {};
  // Neither call waits for an answer, so both frames are already in the socket and one read
  // returns them together.
  ssize_t n = read(peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, (size_t)n), std::string("\x02" "001\n022:alice\n023:pw\n\x03" "\x02" "003\n\x03"));

  send(std::string("\x02" "101\n035:x\n040:3\n040:0\n\x03"));
  // The first RETCODE counts: 3 is returned although a 0 follows it.
  EXPECT_EQ(yrp_read_response(fb), 3);
  send(std::string("\x02" "106\n059:x\n\x03"));
  EXPECT_EQ(yrp_read_response(fb), -1) << "no RETCODE";
}

TEST_F(YrpFrames, ConnectRefusedGivesNull)
{
  // The test relies on nothing listening on port 1 of the local machine. The failed connection
  // gives null, which yrp_close must then accept.
  EXPECT_EQ(yrp_connect("127.0.0.1", 1), nullptr);
  yrp_close(nullptr);
}

} // namespace
