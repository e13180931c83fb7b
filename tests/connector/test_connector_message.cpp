/*
 * test_connector_message.cpp - queue entries to and from the generic
 * message record of driver libraries and HTTP clients: a round trip of
 * the fields, the connector rules that change it, and the refusals.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "connector_fixture.h"
#include "connector_message.h"
#include "message.h"
#include "queuetype.h"
#include "udh.h"
#include "xstring.h"

namespace {

using quztest::ConnectorTest;

// Each test converts in one or both directions on a single connector "library" with one child.
// qe_unpack turns a queue entry into a message_t through a thread view, and
// connector_message_fill_qe turns a message_t into an entry using the child alone. The tests steer
// the rules by setting connector flags before the conversion, then compare fields, options and
// refusal codes. Entries and records belong to the test, which frees them itself; the fixture
// frees only the thread view.
class GenericMessage : public ConnectorTest {
protected:
  void SetUp() override
  {
    ConnectorTest::SetUp();
    c_ = connector_create("library");
    connector_add(c_);
    cc_ = connector_createchild(c_);
    // What an HTTP client connector can send.
    c_->supported_output_encodings = YRP_ENCODING_UTF8 | YRP_ENCODING_LATIN1;
  }
  void TearDown() override
  {
    // The view is made for cc_, so it goes before the base class takes the connectors down. In a
    // test that never calls view(), ct_ is still null here.
    connectorthread_free(ct_);
    ConnectorTest::TearDown();
  }
  // A thread view taken after the connector's flags are set.
  connectorthread_t *view()
  {
    // Each call frees the view before it, so a pointer kept from an earlier call is dead. Tests
    // take a new view after changing flags and otherwise go through ct_.
    connectorthread_free(ct_);
    ct_ = connectorthread_create(cc_, CT_ROLE_SENDER);
    ct_update(ct_);
    return ct_;
  }

  // Returns a new entry that the caller releases with qe_free2. Its values are chosen to tell
  // fields apart: the source has TON/NPI 1/1 and the destination 2/8, so a swap of the two would
  // show.
  static QE *entry()
  {
    QE *qe = qe_create();
    qe_setid(qe, 4242, nullptr);
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "4912345");
    qe_option_replace(qe, YRP_KEY_DESTADDR, "4367612");
    qe_option_replaceint(qe, YRP_KEY_SOURCEADDRTON, 1);
    qe_option_replaceint(qe, YRP_KEY_SOURCEADDRNPI, 1);
    qe_option_replaceint(qe, YRP_KEY_DESTADDRTON, 2);
    qe_option_replaceint(qe, YRP_KEY_DESTADDRNPI, 8);
    qe_option_replace(qe, YRP_KEY_MESSAGE, "hello world");
    qe_option_replaceint(qe, YRP_KEY_CHARCODE, CHARCODE_LATIN1);
    qe_option_replaceint(qe, YRP_KEY_MSGCLASS, 1);
    qe_option_replaceint(qe, YRP_KEY_PROTOCOLID, 0x41);
    qe_option_replace(qe, YRP_KEY_MESSAGEIDIN, "in-77");
    qe_option_replaceint(qe, YRP_KEY_PRIORITY, 2);
    qe_option_replace(qe, YRP_KEY_ROUTE, "elsewhere");
    // The port options have to be set before the concatenation fields below, which are written
    // through qe->udh without a null check.
    qe_option_replaceint(qe, YRP_KEY_SOURCEPORT, 16001);
    qe_option_replaceint(qe, YRP_KEY_DESTPORT, 16000);
    qe_option_replace(qe, YRP_KEY_SMPPOPTION, "1400:ab");
    qe->deltime = 1700000000;
    // The ports made the entry's header record; concatenation joins them.
    qe->udh->concatref = 9;
    qe->udh->concatmax = 2;
    qe->udh->concatseq = 1;
    return qe;
  }

  connector_t *c_ = nullptr;
  connectorchild_t *cc_ = nullptr;
  connectorthread_t *ct_ = nullptr;
};

TEST_F(GenericMessage, EntryToRecordAndBack)
{
  QE *qe = entry();
  message_t *m = message_create();
  // Starts at a value no check expects, so a status compared later must have been written by the
  // call.
  int status = -1;
  ASSERT_EQ(qe_unpack(view(), qe, m, &status), 0);

  // The record, field by field.
  struct {
    const char *field;
    // Both sides are held as text so that numbers, strings and presence checks fit one table. The
    // "kept back" rows give "copied" if the option reached the record and an empty string if it
    // did not.
    std::string got, expected;
  } fields[] = {
      {"id", m->id != nullptr ? m->id : "", "4242"},
      {"sourceaddr", vbuf_notnull(&m->sourceaddr), "4912345"},
      {"destaddr", vbuf_notnull(&m->destaddr), "4367612"},
      {"sourceaddr_ton/npi", std::to_string(m->sourceaddr_ton) + "/" + std::to_string(m->sourceaddr_npi), "1/1"},
      {"destaddr_ton/npi", std::to_string(m->destaddr_ton) + "/" + std::to_string(m->destaddr_npi), "2/8"},
      {"message", vbuf_notnull(&m->message), "hello world"},
      {"len", std::to_string(m->len), "11"},
      {"messagetype", std::to_string(m->messagetype), std::to_string(YRP_MSGTYPE_NORMAL)},
      {"msgclass", std::to_string(m->msgclass), "1"},
      {"protocolid", std::to_string(m->protocolid), std::to_string(0x41)},
      {"messageid_in", vbuf_notnull(&m->messageid_in), "in-77"},
      {"deltime", std::to_string((long)m->deltime), "1700000000"},
      {"udh", std::to_string(m->udh.len), "12"}, // length, ports (6) and concatenation (5)
      {"ports (no UDHVIAOPTIONAL)", std::to_string(m->sourceport) + "/" + std::to_string(m->destport), "-1/-1"},
      {"PRIORITY in options", std::to_string(yrp_oh_getint(&m->oh, YRP_KEY_PRIORITY, -1)), "2"},
      {"ROUTE kept back", yrp_oh_get(&m->oh, YRP_KEY_ROUTE) != nullptr ? "copied" : "", ""},
      {"addresses kept back", yrp_oh_get(&m->oh, YRP_KEY_DESTADDR) != nullptr ? "copied" : "", ""},
      {"SMPPOPTION kept back", yrp_oh_get(&m->oh, YRP_KEY_SMPPOPTION) != nullptr ? "copied" : "", ""},
      {"entry", m->qe == qe ? "set" : "", "set"},
  };
  // EXPECT lets the loop run on after a mismatch, so one run reports every wrong field by name.
  for (const auto &f : fields)
    EXPECT_EQ(f.got, f.expected) << f.field;
  // ct_ is the view that view() stored for the conversion above. The coding is worked out from the
  // record's charcode, not from the entry's option.
  EXPECT_EQ(m->dcs, qe_calculate_dcs(ct_, qe, m->charcode));

  // And back into an entry, as a driver library hands it in.
  QE *back = qe_create();
  ASSERT_EQ(connector_message_fill_qe(cc_, m, back), 0);
  struct {
    int key;
    // A null here means the option must be absent from the new entry.
    const char *expected;
  } options[] = {
      {YRP_KEY_SOURCEADDR, "4912345"}, {YRP_KEY_DESTADDR, "4367612"}, {YRP_KEY_MESSAGE, "hello world"},
      {YRP_KEY_MESSAGEIDIN, nullptr}, // carried in a field of its own, not taken back
  };
  for (const auto &o : options) {
    const char *got = qe_option_get(back, o.key);
    if (o.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << o.key;
    } else {
      EXPECT_STREQ(got, o.expected) << o.key;
    }
  }
  EXPECT_EQ(qe_option_getint(back, YRP_KEY_DESTADDRTON, -1), 2);
  EXPECT_EQ(qe_option_getint(back, YRP_KEY_DESTADDRNPI, -1), 8);
  EXPECT_EQ(qe_option_getint(back, YRP_KEY_PRIORITY, -1), 2);
  // Stops the test here if no header record was built, as the next lines read through it. They
  // expect part 1 of 2 under reference 9, as set in entry().
  ASSERT_NE(back->udh, nullptr);
  EXPECT_EQ(back->udh->concatref, 9);
  EXPECT_EQ(back->udh->concatmax, 2);
  EXPECT_EQ(back->udh->concatseq, 1);

  // The record still points at qe through m->qe, so it is freed before that entry.
  qe_free2(back, 0);
  message_free(m);
  qe_free2(qe, 0);
}

TEST_F(GenericMessage, ConnectorRulesOnTheWayOut)
{
  // The second argument picks the flag word: 0 goes with the CONNF_ names, 1 with the CONNF2_
  // names. Both are set before view() is called.
  connector_setflags(c_, 0, CONNF_USEDELTIME | CONNF_UDHVIAOPTIONAL);
  connector_setflags(c_, 1, CONNF2_ALLOW_CUSTOM_OPTIONS_OUT);
  QE *qe = entry();
  message_t *m = message_create();
  int status = -1;
  ASSERT_EQ(qe_unpack(view(), qe, m, &status), 0);
  EXPECT_EQ(m->deltime, 0);                         // USEDELTIME: not passed on
  EXPECT_EQ(m->sourceport, 16001);                  // UDHVIAOPTIONAL: the options as fields
  EXPECT_EQ(m->destport, 16000);
  EXPECT_EQ(m->concatsmsref, 9);
  EXPECT_EQ(m->concatsmsseq, 1);
  EXPECT_EQ(m->concatsmsmax, 2);
  EXPECT_STREQ(yrp_oh_get(&m->oh, YRP_KEY_SMPPOPTION), "1400:ab"); // custom options allowed out
  message_free(m);

  // An MMS on a SPLIT connector is not cut: its body goes out as the MMS.
  connector_setflags(c_, 1, CONNF2_SPLIT);
  // The same entry is converted a second time, now as an MMS, into a fresh record so that nothing
  // from the first conversion can satisfy the checks.
  qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_MMS);
  m = message_create();
  ASSERT_EQ(qe_unpack(view(), qe, m, &status), 0);
  EXPECT_EQ(m->messagetype, YRP_MSGTYPE_MMS);
  EXPECT_EQ(m->pdus, nullptr);
  EXPECT_NE(m->mmsbody, nullptr);
  message_free(m);
  qe_free2(qe, 0);
}

TEST_F(GenericMessage, RefusalsOnTheWayOut)
{
  message_t *m = message_create();
  int status = -1;
  // On the way out a refusal returns 2 and the reason comes back through status; a missing entry
  // and a missing record both give 5.
  EXPECT_EQ(qe_unpack(view(), nullptr, m, &status), 2);
  EXPECT_EQ(status, 5);
  QE *qe = entry();
  // Reset so that the 5 expected next cannot be left over from the call before.
  status = -1;
  EXPECT_EQ(qe_unpack(view(), qe, nullptr, &status), 2);
  EXPECT_EQ(status, 5);

  connector_setflags(c_, 0, CONNF_REJECT_EMPTY);
  // The entry still has its ports and concatenation header, yet an empty text alone is enough for
  // the refusal.
  qe_option_replace(qe, YRP_KEY_MESSAGE, "");
  EXPECT_EQ(qe_unpack(view(), qe, m, &status), 2);
  EXPECT_EQ(status, 11);
  message_free(m);
  qe_free2(qe, 0);
}

TEST_F(GenericMessage, RefusalsOnTheWayIn)
{
  // On the way in the reason is the return value itself, with 0 for accepted. Empty text gives 11
  // in both directions.
  struct {
    const char *name;
    const char *dest;
    // A std::string because a header may contain zero bytes. The bad one is built with an explicit
    // length of 3, or it would end at its second byte. Its first byte announces 5 more bytes and
    // only 2 follow.
    std::string udh;
    const char *text;
    int reject_empty;
    int expected;
  } cases[] = {
      {"accepted", "4367612", "", "hi", 0, 0},
      {"no destination", "", "", "hi", 0, 8},
      {"header that does not parse", "4367612", std::string("\x05\x00\x03", 3), "hi", 0, 15},
      {"empty text on a REJECT_EMPTY connector", "4367612", "", "", 1, 11},
      {"empty text otherwise", "4367612", "", "", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The connector is shared by all cases, so the flag is set or cleared each time. Otherwise the
    // last case would inherit REJECT_EMPTY from the one before and get 11 instead of 0.
    if (c.reject_empty)
      connector_setflags(c_, 0, CONNF_REJECT_EMPTY);
    else
      connector_clearflags(c_, 0, CONNF_REJECT_EMPTY);
    message_t *m = message_create();
    vbuf_append(&m->sourceaddr, "4912345");
    vbuf_append(&m->destaddr, c.dest);
    // Appended by length, since the plain append used for the other fields takes a C string.
    vbuf_append2(&m->udh, c.udh.data(), (int)c.udh.size());
    vbuf_append(&m->message, c.text);
    QE *qe = qe_create();
    EXPECT_EQ(connector_message_fill_qe(cc_, m, qe), c.expected);
    qe_free2(qe, 0);
    message_free(m);
  }
}

TEST_F(GenericMessage, ReceivedNumbersAndOptions)
{
  message_t *m = message_create();
  vbuf_append(&m->sourceaddr, "4912345");
  vbuf_append(&m->destaddr, "4367612");
  vbuf_append(&m->message, "hi");
  // The source TON of 5 differs from the destination's 1, so the checks below can tell the two
  // apart.
  m->sourceaddr_ton = (yrp_addrton_t)5;
  m->destaddr_ton = (yrp_addrton_t)1;
  m->destaddr_npi = (yrp_addrnpi_t)1;
  m->dlr = 1;
  m->charcode = CHARCODE_LATIN1;
  yrp_option_add(&m->oh, YRP_KEY_DESTPORT, "16000");  // ports and concatenation as numbers
  yrp_option_add(&m->oh, YRP_KEY_PRIORITY, "3");
  yrp_option_add(&m->oh, YRP_KEY_QPRIORITY, "9");     // a system option is not taken
  QE *qe = qe_create();
  ASSERT_EQ(connector_message_fill_qe(cc_, m, qe), 0);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_SOURCEADDRTON, -1), 5);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTADDRTON, -1), 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DLR, 0), 1);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_CHARCODE, -1), CHARCODE_LATIN1);
  // The port was handed in as the text "16000"; the entry must hold it as an integer option, not
  // just as text that reads as a number.
  EXPECT_EQ(qe_option_gettype(qe, YRP_KEY_DESTPORT), YRP_TYPE_INT);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_DESTPORT, -1), 16000);
  EXPECT_EQ(qe_option_getint(qe, YRP_KEY_PRIORITY, -1), 3);
  EXPECT_EQ(qe_option_get(qe, YRP_KEY_QPRIORITY), nullptr);
  qe_free2(qe, 0);
  message_free(m);
}

} // namespace
