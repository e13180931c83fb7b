// A message through quzd to a provider's HTTP service by a driver library:
// the SMPP sample (etc/smpp) with its routing sent to a DLL connector whose
// C driver (tests/extensions/drivers/testdriver.c) posts through the
// built-in HTTP transport to a provider in python3's http.server
// (tests/support/dll_provider.py). The npm "smpp" application submits and
// gets an id; the provider answers the message with a reference, a later
// poll returns the report for that reference, and the application gets
// its deliver_sm receipt.
#include <gtest/gtest.h>

#include <string>

#include "node_peer.h"
#include "smpp_sample.h"
#include "subprocess.h"

namespace {

using quztest::free_port;
const auto &field = quztest::json_field;

bool has(const std::string &text, const std::string &part)
{
  return text.find(part) != std::string::npos;
}

TEST(DriverLibraryThroughQuzd, SubmitPostedToTheProviderAndItsReportPolled)
{
  std::string js = quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_e2e.js");
  quztest::Background provider;
  ASSERT_TRUE(provider.start({"python3", std::string(QUZ_SOURCE_DIR) + "/tests/support/dll_provider.py"}));
  std::string first = provider.read_line(120);
  size_t at = first.find("\"port\": ");
  ASSERT_NE(at, std::string::npos) << first;
  const std::string pport = first.substr(at + 8, first.find('}') - at - 8);

  quztest::SmppSample sample(QUZ_SOURCE_DIR, QUZD_BINARY);
  int appsport = free_port();
  sample.configure(appsport, free_port());
  sample.edit("routing", "apps smsc", "apps dll");
  // The provider's ADDRESS already holds a query: the message's data
  // joins it with '&'.
  sample.append("server.cfg", "CONNECTOR dll <\n"
                              "PROTOCOL=DLL\n"
                              "TYPE=OUTGOING\n"
                              "INSTANCES=1\n"
                              "LIBRARY=" TESTDRIVER "\n"
                              "LIBRARY_CONFIG=flags=0\n"
                              "ADDRESS=http://127.0.0.1:" +
                                  pport +
                                  "/in?key=k1\n"
                                  "DLR_SUPPORT=1\n"
                                  "ALLOW_INJECT_DLR=1\n"
                                  "POLLRECEIVE=1\n"
                                  ">\n");
  ASSERT_TRUE(sample.start()) << sample.log();

  quztest::ProcResult app = quztest::run_process({"node", js, "app", "--port", std::to_string(appsport), "--user",
                                                  "app1", "--password", "secret1", "--wait-receipt", "--timeout", "90"},
                                                 "", 120);
  EXPECT_EQ(app.exit_code(), 0) << app.out << app.err << sample.log();
  EXPECT_EQ(field(app.out, "submit_sm_resp", "status"), "0") << app.out;
  std::string id = field(app.out, "submit_sm_resp", "id");
  ASSERT_FALSE(id.empty()) << app.out;
  EXPECT_EQ(field(app.out, "deliver_sm", "esm_class"), "4") << app.out;
  EXPECT_TRUE(has(field(app.out, "deliver_sm", "text"), "id:" + id + " ")) << app.out;
  EXPECT_TRUE(has(field(app.out, "deliver_sm", "text"), "stat:DELIVRD")) << app.out;

  // What the provider got: polls, and the message as GET data after the
  // ADDRESS's own query.
  const std::string message = "\"target\": \"/in?key=k1&m=MSG+4670123456+hello+there\"";
  std::string seen;
  for (int i = 0; i < 1000 && !has(seen, message); i++) {
    std::string line = provider.read_line(5);
    if (line.empty())
      break;
    seen += line + "\n";
  }
  EXPECT_TRUE(has(seen, message)) << seen;
  EXPECT_TRUE(has(seen, "\"target\": \"/in?key=k1&poll=1\"")) << seen;
  sample.stop();
  provider.stop();
}

} // namespace
