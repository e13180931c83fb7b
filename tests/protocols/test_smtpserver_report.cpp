// A delivery status notification that comes in by mail is answered as
// taken only once the report made of it is stored; otherwise the mail is
// refused for now (452) and the record stays for the mail sent again.
#include <gtest/gtest.h>

#include "../smsc/session_fixture.h"
#include "queuetype.h"
#include "smtp.h"

#include <poll.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace {

class SmtpReport : public quztest::RoutedSessionTest {
protected:
  // One dialogue on this session's instance delivering the notification
  // about the message whose envelope id was ENVID: every reply line.
  std::string deliver_notification(const std::string &envid)
  {
    const std::string mail =
        "From: <>\r\nTo: <alice@example.com>\r\nSubject: report\r\n"
        "Content-Type: multipart/report; report-type=delivery-status; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nYour message was delivered.\r\n"
        "--b1\r\nContent-Type: message/delivery-status\r\n\r\n"
        "Reporting-MTA: dns; mx.example\r\nOriginal-Envelope-ID: " +
        envid +
        "\r\n\r\n"
        "Original-Recipient: rfc822;4670123456\r\nFinal-Recipient: rfc822;4670123456\r\n"
        "Action: delivered\r\nStatus: 2.0.0\r\n\r\n--b1--\r\n";
    const std::string dialogue = "EHLO mx.example\r\nAUTH PLAIN AGFsaWNlAHNlY3JldA==\r\nMAIL FROM:<>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n" + mail +
                                 ".\r\nQUIT\r\n";
    connect(KJOTHREADSTATE_CONNECTED, true); // as the engine accepts a client
    cc->lastop = time(nullptr);              // not idle since
    EXPECT_EQ(write(peer, dialogue.data(), dialogue.size()), (ssize_t)dialogue.size());
    smtp_server(ct);
    std::string replies;
    char buf[4096];
    pollfd p{peer, POLLIN, 0};
    while (poll(&p, 1, 0) > 0) {
      ssize_t n = read(peer, buf, sizeof buf);
      if (n <= 0)
        break;
      replies.append(buf, (size_t)n);
    }
    end_session();
    cc = connector_getchild(connector_getbyname("in"), 0);
    return replies;
  }
};

TEST_F(SmtpReport, ANotificationThatCannotBeStoredIsRefusedAndMatchesWhenSentAgain)
{
  report_road("PROTOCOL=SMTP\n", "XAUTH=PLAIN\n");
  // Refused for now: the relay keeps the mail and sends it again.
  expect_report_refused_until_stored("QE7003", [&] {
    const std::string replies = deliver_notification("QE7003");
    const bool taken = replies.find("\r\n250 ok\r\n221 ") != std::string::npos;
    if (!taken) {
      EXPECT_NE(replies.find("\r\n452 "), std::string::npos) << replies;
    }
    return taken;
  });
}

} // namespace
