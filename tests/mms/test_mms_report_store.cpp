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
  report_road("PROTOCOL=PAP\n", "");
  expect_report_refused_until_stored("C7003", [&] { return report("C7003") == 0; });
}

} // namespace
