// The refusal every protocol sends to a client that found every instance
// of its connector busy (the drivers' refuse slots): byte-exact answers to
// the first request, nothing yet for a request not whole, and the answer
// written to the client's socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cimd2.h"
#include "connector.h"
#include "hex.h"
#include "http.h"
#include "ois.h"
#include "smpp.h"
#include "smtp.h"
#include "ucp.h"
#include "yrpserver.h"

namespace {

struct RefusalCase {
  const char *name;
  connector_func_refuse_t refuse;
  std::string first; // what the client sent
  int answered;      // the slot's result
  std::string answer;
};

std::string bytes(const char *text) { return quztest::unhex_string(text); }

// What the slot writes for first on one end of a socket pair.
std::string answer_of(const RefusalCase &c, int *result)
{
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  *result = c.refuse(sv[0], reinterpret_cast<const unsigned char *>(c.first.data()), c.first.size());
  close(sv[0]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(sv[1]);
  return out;
}

TEST(RefusalAnswers, EachProtocolAnswersItsFirstRequest)
{
  const std::string http503 = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain\r\n"
                              "Content-Length: 13\r\nConnection: close\r\n\r\nServer busy\r\n";
  const RefusalCase cases[] = {
      // bind_transceiver, sequence 7: bind_transceiver_resp 0x0D, sequence 7
      {"smpp bind", smpp_refuse_busy, bytes("000000220000000900000000000000076170703100736563726574310000340000" "00"), 1,
       bytes("00000010800000090000000d00000007")},
      {"smpp header not whole", smpp_refuse_busy, bytes("0000001700000009"), 0, ""},
      {"smpp not a bind", smpp_refuse_busy, bytes("00000010000000150000000000000001"), 0, ""},
      // 60 with TRN 01: a negative acknowledgement, error 04
      {"ucp login", ucp_refuse_busy, "\x02" "01/00035/O/60/app1/6/5/1/736563726574/", 1,
       "\x02" "01/00022/R/60/N/04//08\x03"},
      {"ucp header not whole", ucp_refuse_busy, "\x02" "01/000", 0, ""},
      {"ucp a response", ucp_refuse_busy, "\x02" "01/00019/R/60/A//6E\x03", 0, ""},
      // LOGIN, packet 001: LOGIN_RESP with error 103
      {"cimd2 login", cimd2_refuse_busy, "\x02" "01:001\t010:app1\t011:secret1\t5D\x03", 1,
       "\x02" "51:001\t900:103\t901:Server busy\tE3\x03"},
      {"cimd2 a response", cimd2_refuse_busy, "\x02" "51:001\t9A\x03", 0, ""},
      // LOGIN, transaction 5: its result with RESULT 1
      {"ois login", ois_refuse_busy, bytes("05000000000d00000b000461707031736563723174"), 1,
       bytes("05000000010d0000010001")},
      {"ois header not whole", ois_refuse_busy, bytes("050000"), 0, ""},
      // LOGON: its reply (101) with RETCODE 17
      {"yrp logon", yrp_refuse_busy, "\x02" "001\n022:app1\n", 1, "\x02" "101\n040:17\n\x03"},
      {"yrp header not whole", yrp_refuse_busy, "\x02" "00", 0, ""},
      {"http before a request", http_refuse_busy, "", 1, http503},
      {"http a request", http_refuse_busy, "GET / HTTP/1.1\r\n", 1, http503},
      {"smtp", smtp_refuse_busy, "", 1, "421 Service not available, server busy\r\n"},
  };
  for (const RefusalCase &c : cases) {
    int result = -1;
    std::string got = answer_of(c, &result);
    EXPECT_EQ(result, c.answered) << c.name;
    EXPECT_EQ(quztest::hex(got), quztest::hex(c.answer)) << c.name;
  }
}

} // namespace
