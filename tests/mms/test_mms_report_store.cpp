// A report that arrives over an MMS connector (a push result
// notification, a delivery report) is answered as taken only once its
// entry is stored; otherwise the submission is refused and the record
// stays for the report sent again.
#include <gtest/gtest.h>

#include "../smsc/session_fixture.h"
#include "mms.h"
#include "queuetype.h"
#include "xstring.h"

#include <ctime>
#include <string>

namespace {

class MmsReport : public quztest::RoutedSessionTest {
protected:
  // The report of alice's message by the next hop's id KEYWORD, for
  // 4670123456, handed to the intake as the PAP server hands it.
  int report(const std::string &keyword)
  {
    QE *qe = qe_create();
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_DLR);
    mms_t *mms = mms_create();
    mms->status = YRP_STATUS_DELIVERED;
    mms->pushid = xstrdup(keyword.c_str());
    pbuf_append(&mms->to, xstrdup("4670123456"));
    vbuf_t sender;
    vbuf_init0(&sender);
    int rc = mms_submit(cc, qe, mms, &sender); // takes the entry over
    vbuf_freeptr(&sender);
    mms_destroy(mms);
    return rc;
  }
};

TEST_F(MmsReport, AReportThatCannotBeStoredIsRefusedAndMatchesWhenSentAgain)
{
  yrp_init_options();
  open_report_store();
  configure("alice secret\n", "PROTOCOL=PAP\nTYPE=INCOMING\nADDRESS=127.0.0.1:0\nINSTANCES=1\nROUTE=out\n", "",
            "PROTOCOL=SMPP\nTYPE=OUTGOING\nADDRESS=localhost:2775\nINSTANCES=1\n", "in");
  sent_with_report("7003", "alice", "12345", "4670123456", "C7003");
  connector_t *app = connector_getbyname("in");

  int rc = 0;
  with_store(true, [&] { rc = report("C7003"); });
  EXPECT_NE(rc, 0) << "answered a report it could not store";
  EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 0);
  EXPECT_TRUE(has_record("7003")) << "the record went with the report it could not store";

  with_store(false, [&] { rc = report("C7003"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(connector_queuesize(app, time(nullptr), 0), 1);
  EXPECT_FALSE(has_record("7003"));
}

} // namespace
