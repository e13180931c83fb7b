/*
 * test_dll_yoz.cpp - driver-library connectors whose driver is a script
 * served by the test script server (tests/support/yoz_server.py): the
 * probing process at connector creation, the announced calls, the
 * instance's process with its driver_init, and a driver call whose reply
 * changes the argument record and brings messages to receive.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../connector/connector_fixture.h"
#include "connector.h"
#include "dllout.h"
#include "message.h"
#include "plugin.h"
#include "subprocess.h"
#include "yoz_support.h"

namespace {

using quztest::ConnectorTest;

using quztest::count_of;
using quztest::kYozServer;
using quztest::read_all;

// Fixture whose temporary directory holds both the driver script and the record file, so each test
// starts with an empty record.
class ScriptDriver : public ConnectorTest {
protected:
  // Returns instance 0 of connector "d", creating it only if the connector has no such child yet,
  // or nullptr if the connector was not made. A failed pass() does not end the test here, so
  // callers assert on the result.
  connectorchild_t *make(const std::string &json)
  {
    std::string script = dir_.write("driver.pl", json);
    // The LIBRARY_CONFIG value contains an equals sign itself: only the first one separates key
    // and value, and the driver must receive "k=v" whole.
    std::string cfg = "PERL_SERVER=" + kYozServer + "\nCONNECTOR d <\nPROTOCOL=DLL\nTYPE=OUTGOING\nINSTANCES=1\n" +
                      "LIBRARY=" + script + "\nLIBRARY_CONFIG=k=v\n>\n";
    EXPECT_EQ(pass(cfg), 0);
    connector_t *c = connector_getbyname("d");
    if (c == nullptr)
      return nullptr;
    connectorchild_t *cc = connector_getchild(c, 0);
    return cc != nullptr ? cc : connector_createchild(c);
  }
  // The record grows across processes: the counts read from it are totals since the test began,
  // not per process.
  std::string record() const { return dir_.path() + "/record"; }
  quztest::TempDir dir_;
};

TEST_F(ScriptDriver, ProbeInitCallAndReply)
{
  // The mask lists the function numbers the script announces. The reply mixes its types on
  // purpose: a receipt ending in a line break, a number for errortext, a value for "first", and a
  // message with the numeric key "905".
  connectorchild_t *cc = make(R"({"mask": [26, 28, 32], "record": ")" + record() + R"(", "replies": {)" +
                              R"("driver_init": {"result": 0},)" +
                              R"("driver_encodemessage": {"result": 1, "args": {"receipt": "ref-1\r\n", "error": 5,)" +
                              R"( "data": "wire bytes", "errortext": 7, "username": "u1", "first": 9, "messages": [)" +
                              R"({"sourceaddr": "4670001", "destaddr": "555", "message": "one", "905": "cv"},)" +
                              R"({"sourceaddr": "4670002", "destaddr": "555", "message": "two", "dcs": 8}]}},)" +
                              R"("driver_set_message_status": {"result": 0}}})");
  ASSERT_NE(cc, nullptr);
  protodriver_t *d = cc->connector->protodriver;
  // The probing process announced its calls and was ended at once.
  std::string rec = read_all(record());
  EXPECT_EQ(count_of(rec, "\"start\""), 1) << rec;
  EXPECT_EQ(count_of(rec, "\"msg\": {\"cmd\": 2}"), 1) << rec;
  for (int n : {26, 28, 32})
    EXPECT_NE(d->funcexists[n], 0) << n;
  // With the loop above this covers 26 to 32, so a number that was not announced must stay 0 even
  // between announced ones.
  for (int n : {27, 29, 30, 31})
    EXPECT_EQ(d->funcexists[n], 0) << n;
  EXPECT_EQ(d->init, dll_yoz_init);
  EXPECT_EQ(d->func_free, dll_yoz_free);

  // The instance's process gets driver_init with the library configuration.
  dll_yoz_init(cc);
  rec = read_all(record());
  EXPECT_EQ(count_of(rec, "\"start\""), 2) << rec;
  EXPECT_NE(rec.find(R"("cmd": 10)"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("plugin_arg": "k=v")"), std::string::npos) << rec;

  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  // The values sent (first 1, error 3) differ from those in the reply (9 and 5), so the checks can
  // tell which side a value came from.
  arg->first = 1;
  arg->error = 3;
  vbuf_append(&arg->vbuf, "out");
  // The 1 is the "result" of the scripted reply, handed through as the return value.
  EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), 1);
  // The line break at the end of the reply's receipt is cut off.
  EXPECT_STREQ(vbuf_notnull(&arg->receipt), "ref-1");
  EXPECT_EQ(arg->error, 5);
  EXPECT_EQ(arg->first, 1); // "first" is not taken back
  EXPECT_STREQ(vbuf_notnull(&arg->vbuf), "wire bytes");
  EXPECT_STREQ(vbuf_notnull(&arg->errortext), "7");
  EXPECT_STREQ(arg->username, "u1");
  ASSERT_EQ(pbuf_size(arg->messages), 2);
  auto *m1 = static_cast<message_t *>(pbuf_getat(arg->messages, 0));
  auto *m2 = static_cast<message_t *>(pbuf_getat(arg->messages, 1));
  EXPECT_STREQ(vbuf_notnull(&m1->message), "one");
  // A numeric key ends up among the message's options, while named keys such as "dcs" fill its
  // fields.
  EXPECT_STREQ(yrp_oh_get(&m1->oh, 905), "cv");
  EXPECT_EQ(m2->dcs, 8);
  rec = read_all(record());
  EXPECT_NE(rec.find(R"("function_name": "driver_encodemessage")"), std::string::npos) << rec;
  // The record shows the argument as sent: error travels as "retcode" and is still 3, before the
  // reply made it 5.
  EXPECT_NE(rec.find(R"("retcode": 3)"), std::string::npos) << rec;
  EXPECT_NE(rec.find(R"("data": "out")"), std::string::npos) << rec;

  // The received messages reach the intake, each reported back by call 32.
  dll_handle_incoming(cc, arg);
  rec = read_all(record());
  EXPECT_EQ(count_of(rec, R"("function_name": "driver_set_message_status")"), 2) << rec;
  dll_encoder_arg_free(arg);

  dll_yoz_free(cc);
  EXPECT_EQ(cc->driverinfo, nullptr);
  rec = read_all(record());
  // One for the probing process, one for the instance's process that dll_yoz_free just ended.
  EXPECT_EQ(count_of(rec, "\"msg\": {\"cmd\": 2}"), 2) << rec;
}

TEST_F(ScriptDriver, WithoutReplyTheCallGivesMinusOne)
{
  // Only 28 is announced, and the server's answer cannot be decoded, so the call must return -1
  // rather than a driver result.
  connectorchild_t *cc = make(R"({"mask": [28], "mode": "bad_cbor", "record": ")" + record() + R"("})");
  ASSERT_NE(cc, nullptr);
  dll_yoz_init(cc);
  dll_encoder_arg_t *arg = dll_encoder_arg_create();
  EXPECT_EQ(dll_call_func(cc, DLL_FUNCNO_ENCODE_MESSAGE, arg), -1);
  dll_encoder_arg_free(arg);
  dll_yoz_free(cc);
}

} // namespace
