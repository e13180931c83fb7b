// MMS over HTTP through quzd. curl and python3 post MM1, EAIF, MM7 and PAP
// requests to incoming connectors; the entries are routed to outgoing MMS
// connectors whose centre is a python3 http.server answering canned
// replies (tests/support/mms_centre.py). The answers are read by
// independent readers: Wireshark's MMSE dissector (tshark) for MM1,
// xmllint --nonet for SOAP and PAP, python3's email package for the
// multipart/related bodies the gateway writes.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "answer_text.h"
#include "hex.h"
#include "node_peer.h"
#include "pcap.h"
#include "ports.h"
#include "quzd_fixture.h"
#include "subprocess.h"
#include "text_cat.h"

namespace fs = std::filesystem;

namespace {

using quztest::count_of;
using quztest::hex;
using quztest::json_get;
using quztest::read_file;
std::string unhex(const std::string &text) { return quztest::unhex_string(text); }

std::string support(const std::string &name) { return std::string(QUZ_SOURCE_DIR) + "/tests/support/" + name; }

std::string text_string(const std::string &s) { return s + std::string(1, '\0'); }

/* An M-Send.req written by hand (not by our encoder): Transaction-Id T1,
 * From, the recipients, Subject, multipart.mixed with one text part. */
std::string send_req(const std::vector<std::string> &to, const std::string &text = "hello",
                     const std::string &tid = "T1")
{
  std::string pdu = "\x8c\x80";
  pdu += quztest::cat("\x98", text_string(tid));
  pdu += "\x8d\x90";
  std::string from = "+4670000099/TYPE=PLMN";
  pdu += "\x89";
  pdu += (char)(from.size() + 2);
  pdu += quztest::cat("\x80", text_string(from));
  for (const std::string &t : to)
    pdu += quztest::cat("\x97", text_string(t));
  pdu += quztest::cat("\x96", text_string("hi"));
  pdu += "\x84\xa3";
  pdu += '\x01';
  pdu += '\x01';
  pdu += (char)text.size();
  pdu += '\x83';
  pdu += text;
  return pdu;
}

std::string uintvar(size_t v)
{
  std::string out(1, (char)(v & 0x7f));
  for (v >>= 7; v > 0; v >>= 7)
    out.insert(out.begin(), (char)(0x80 | (v & 0x7f)));
  return out;
}

/* An M-Send.req to one recipient whose body holds the parts given as
 * (well-known content type byte, data). */
std::string send_req_parts(const std::vector<std::pair<char, std::string>> &parts)
{
  std::string pdu = "\x8c\x80";
  pdu += quztest::cat("\x98", text_string("T9"), "\x8d\x90", "\x97", text_string("+4670000001/TYPE=PLMN"));
  pdu += "\x84\xa3";
  pdu += uintvar(parts.size());
  for (const auto &[type, data] : parts)
    pdu += quztest::cat(uintvar(1), uintvar(data.size()), type, data);
  return pdu;
}

/* Fields of an MM1 PDU as Wireshark's MMSE dissector reads it (the PDU
 * carried by a WSP push, which hands it to that dissector). */
std::string mmse_fields(const std::string &pdu, const std::string &fields, std::string *verbose = nullptr)
{
  quztest::Packet p = {0x01, 0x06, 0x01, 0xBE};
  // Room made first: GCC 12 otherwise warns (wrongly) about the copy
  // inside the vector's growth path.
  p.reserve(p.size() + pdu.size());
  p.insert(p.end(), pdu.begin(), pdu.end());
  std::vector<quztest::Packet> packets = {quztest::udp_packet(9200, 2948, p)};
  if (verbose != nullptr)
    *verbose = quztest::tshark_run(quztest::LINKTYPE_RAW, packets, "-V");
  return quztest::tshark_run(quztest::LINKTYPE_RAW, packets,
                             "-T fields -E separator=';' -E occurrence=a -E aggregator=, " + fields);
}

/* Fields of a whole HTTP answer (header block as curl's -D wrote it,
 * then the body) as tshark reads it off the wire: its HTTP dissector hands
 * the body to the MMSE dissector only under the media type of an MM1 PDU,
 * as a handset's stack would. */
std::string http_answer_fields(const std::string &headers, const std::string &body, const std::string &fields)
{
  std::string bytes = headers + body;
  quztest::Packet p(bytes.begin(), bytes.end());
  std::vector<quztest::Packet> packets = {quztest::tcp_packet(80, 40000, 1, p)};
  return quztest::tshark_run(quztest::LINKTYPE_RAW, packets,
                             "-T fields -E separator=';' -E occurrence=a -E aggregator=, " + fields);
}

const char kSoapBody[] =
    "<?xml version=\"1.0\"?>\n"
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<env:Header><mm7:TransactionID xmlns:mm7=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/"
    "REL-5-MM7-1-2\">vasp-7</mm7:TransactionID></env:Header><env:Body>"
    "<SubmitReq xmlns=\"http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2\">"
    "<MM7Version>5.6.0</MM7Version><SenderIdentification><SenderAddress><Number>4670000099</Number>"
    "</SenderAddress></SenderIdentification><Recipients><To><Number>+4670000005</Number></To></Recipients>"
    "<Subject>seven</Subject>%CONTENT%</SubmitReq></env:Body></env:Envelope>";

/* An MM7 multipart/related request; with_content adds the content part
 * the SOAP part names. */
std::string mm7_request(bool with_content, const std::string &soap_override = "")
{
  std::string soap = kSoapBody;
  size_t at = soap.find("%CONTENT%");
  soap.replace(at, 9, with_content ? "<Content href=\"cid:content1\"/>" : "");
  if (!soap_override.empty())
    soap = soap_override;
  std::string b = "--OUTER\r\nContent-Type: text/xml\r\nContent-ID: <soap1>\r\n\r\n" + soap + "\r\n";
  if (with_content)
    b += "--OUTER\r\nContent-Type: multipart/mixed; boundary=INNER\r\nContent-ID: <content1>\r\n\r\n"
         "--INNER\r\nContent-Type: text/plain\r\nContent-ID: <t1>\r\n\r\nhello seven\r\n--INNER--\r\n";
  b += "--OUTER--\r\n";
  return b;
}
const char kMm7Type[] = "Content-Type: multipart/related; boundary=OUTER; type=\"text/xml\"; start=\"<soap1>\"";

/* A PAP push request; content is "multipart" (an MMS), "si", "none", or
 * an MM1 PDU sent as it is. */
std::string pap_request(const std::string &pushid, const std::string &version = "2.0",
                        const std::string &content = "multipart", const std::string &address = "+4670000006")
{
  std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP " + version +
                    "//EN\" \"http://www.wapforum.org/DTD/pap_" + version + ".dtd\">\n<pap><push-message push-id=\"" +
                    pushid + "\"><address address-value=\"" + address + "\"/></push-message></pap>";
  std::string b = "--PAPB\r\nContent-Type: application/xml\r\n\r\n" + xml + "\r\n";
  if (content == "multipart")
    b += "--PAPB\r\nContent-Type: multipart/mixed; boundary=IN\r\n\r\n--IN\r\nContent-Type: text/plain\r\n\r\n"
         "hello pap\r\n--IN--\r\n";
  else if (content.rfind("\x8c", 0) == 0) // an MM1 PDU of its own
    b += "--PAPB\r\nContent-Type: application/vnd.wap.mms-message\r\n\r\n" + content + "\r\n";
  else if (content == "si")
    b += "--PAPB\r\nContent-Type: text/vnd.wap.si\r\n\r\n<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC "
         "\"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\">\n<si><indication "
         "href=\"http://example.com/a\" si-id=\"1\">News</indication></si>\r\n";
  b += "--PAPB--\r\n";
  return b;
}
const char kPapType[] = "Content-Type: multipart/related; boundary=PAPB; type=\"application/xml\"";

class MmsThroughQuzd : public quztest::QuzdTest {
protected:
  MmsThroughQuzd() : QuzdTest(QUZD_BINARY, "mms_e2e") {}
  int centreport = 0;
  std::map<std::string, int> ports;
  quztest::Background centre;
  std::string centre_out;

  void SetUp() override
  {
    std::string first = quztest::start_peer(centre, {"python3", support("mms_centre.py")}, "\"port\"");
    centreport = atoi(json_get(first, "d['port']").c_str());
    ASSERT_GT(centreport, 0) << first;
  }
  void TearDown() override
  {
    QuzdTest::TearDown();
    centre.stop();
  }

  /* Incoming connectors (name, protocol, extra lines, outgoing target)
   * and outgoing ones (name, protocol, URL path at the centre or a full
   * URL). Every incoming connector's messages go to its target. */
  struct In {
    std::string name, protocol, extra, target;
  };
  struct Out {
    std::string name, protocol, address, extra = "";
  };
  void configure(const std::vector<In> &ins, const std::vector<Out> &outs, const std::string &general = "")
  {
    for (const In &in : ins)
      ports[in.name] = quztest::free_port();
    std::string cfg = "SHMKEY=" + key_text() + "\nSPOOLDIR=" + dir + "/spool\nLOGLEVEL=DEBUG\nROUTING=routing\n" +
                      "IDWINDOW=100\nBACKEND=LEVELDB\n" + general + "\n";
    std::string routing;
    for (const In &in : ins) {
      cfg += "CONNECTOR " + in.name + " <\nPROTOCOL=" + in.protocol + "\nTYPE=INCOMING\nADDRESS=127.0.0.1:" +
             std::to_string(ports[in.name]) + "\nINSTANCES=4\nLOGPDU=1\nLOGLEVEL=DEBUG2\n" + in.extra + "\n>\n";
      routing += in.name + " " + in.target + "\n";
    }
    for (const Out &out : outs) {
      // An MMS connector's address is a URL at the centre; an SMS
      // connector's is the host and port it names.
      std::string address = out.address.rfind("http", 0) == 0 || out.protocol == "SMPP"
                                ? out.address
                                : "http://127.0.0.1:" + std::to_string(centreport) + "/" + out.address;
      cfg += "CONNECTOR " + out.name + " <\nPROTOCOL=" + out.protocol + "\nTYPE=OUTGOING\nADDRESS=" + address +
             "\nINSTANCES=1\nLOGPDU=1\nLOGLEVEL=DEBUG2\n" + out.extra + "\n>\n";
    }
    std::ofstream(dir + "/server.cfg") << cfg;
    std::ofstream(dir + "/routing") << routing;
    std::ofstream(dir + "/users") << "vasp1 s3cretpw9\n";
  }

  /* The centre's requests until it has reported `want` (or 120 s passed). */
  std::vector<std::string> centre_requests(size_t want, int secs = 120)
  {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    while (count_of(centre_out, "\"path\"") < want && std::chrono::steady_clock::now() < end) {
      std::string line = centre.read_line(2);
      if (!line.empty())
        centre_out += line + "\n";
    }
    std::vector<std::string> lines;
    std::stringstream ss(centre_out);
    for (std::string line; std::getline(ss, line);)
      lines.push_back(line);
    return lines;
  }

  struct Reply {
    std::string status, headers, body;
  };
  /* curl POST of body to the connector: status, header block and body. */
  Reply post(const std::string &connector, const std::string &body, const std::vector<std::string> &headers,
             const std::vector<std::string> &extra = {})
  {
    std::string bodyfile = dir + "/body.bin", headfile = dir + "/head.txt", outfile = dir + "/out.bin";
    std::ofstream(bodyfile, std::ios::binary) << body;
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", outfile, "-D", headfile,
                                     "-w", "%{http_code}", "--data-binary", "@" + bodyfile};
    for (const std::string &h : headers) {
      argv.push_back("-H");
      argv.push_back(h);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(ports[connector]) + "/");
    quztest::ProcResult r = quztest::run_process(argv, "", 90);
    return {r.out, read_file(headfile), read_file(outfile)};
  }
  Reply post_mm1(const std::string &connector, const std::string &pdu, const std::vector<std::string> &extra = {})
  {
    return post(connector, pdu, {"Content-Type: application/vnd.wap.mms-message"}, extra);
  }

  std::string xmllint_xpath(const std::string &doc, const std::string &xpath)
  {
    std::string path = dir + "/doc.xml";
    std::ofstream(path) << doc;
    quztest::ProcResult r = quztest::run_process({"xmllint", "--nonet", "--xpath", xpath, path});
    EXPECT_EQ(r.exit_code(), 0) << r.err << doc;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    return out;
  }

  /* What a python3 script with the email package prints about a
   * multipart request body: the script gets the body's file as sys.argv[1]
   * and the further arguments after it. */
  std::string email_script(const std::string &content_type, const std::string &body, const std::string &script,
                           const std::vector<std::string> &args = {})
  {
    std::string path = dir + "/mime.bin";
    std::ofstream(path, std::ios::binary) << "Content-Type: " << content_type << "\r\n\r\n" << body;
    std::vector<std::string> argv = {"python3", "-c", "import email,sys\n" + script, path};
    argv.insert(argv.end(), args.begin(), args.end());
    quztest::ProcResult r = quztest::run_process(argv);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    return r.out;
  }

  /* The decoded payload of the first leaf of that type, as python3's
   * email package reads the body. */
  std::string email_leaf(const std::string &content_type, const std::string &body, const std::string &type)
  {
    return email_script(content_type, body,
                        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                        "p=[p for p in m.walk() if p.get_content_type()==sys.argv[2]][0]\n"
                        "sys.stdout.write(p.get_payload(decode=True).decode('latin-1'))\n",
                        {type});
  }

  /* The MIME parts of a multipart request body as python3's email reads
   * it: "type:payload" per leaf, one a line. */
  std::string email_parts(const std::string &content_type, const std::string &body)
  {
    return email_script(content_type, body,
                        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                        "for p in m.walk():\n  if not p.is_multipart(): print(p.get_content_type()+':'+"
                        "p.get_payload(decode=True).decode('latin-1').strip())\n");
  }

  /* The leaves of a multipart request body as python3's email package
   * reads it, each as its type, its decoded payload in hex and its number
   * of defects, separated by blanks. */
  std::vector<std::string> email_leaves(const std::string &content_type, const std::string &body)
  {
    // Read as bytes: a file object would have its line ends translated.
    std::string out = email_script(content_type, body,
                                   "m=email.message_from_bytes(open(sys.argv[1],'rb').read())\n"
                                   "for p in m.walk():\n  if not p.is_multipart(): print(p.get_content_type(), "
                                   "(p.get_payload(decode=True) or b'').hex(), len(p.defects))\n");
    std::vector<std::string> leaves;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);)
      leaves.push_back(line);
    return leaves;
  }
};

// One suite per group, so that the groups run side by side.
class MmsIn : public MmsThroughQuzd {};
class MmsPap : public MmsThroughQuzd {};
class MmsOut : public MmsThroughQuzd {};
class MmsDurable : public MmsThroughQuzd {};

// Two PLMN recipients: two entries, M-Send.conf 0x80 with the request's
// Transaction-Id and the id (read by tshark), and two SubmitReq at the
// centre, each a well-formed SOAP part with the text part intact.
TEST_F(MmsIn, Mm1SendWithTwoRecipientsBecomesTwoMm7Submits)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  configure({{"in1", "MM1", "", "mm7out"}}, {{"mm7out", "MM7", "mm7ok"}});
  start_quzd();
  Reply r = post_mm1("in1", send_req({"+4670000001/TYPE=PLMN", "+4670000002/TYPE=PLMN"}));
  ASSERT_EQ(r.status, "200") << r.headers << all_logs();
  std::string verbose;
  std::string fields =
      mmse_fields(r.body, "-e mmse.message_type -e mmse.transaction_id -e mmse.response_status -e mmse.message_id",
                  &verbose);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  ASSERT_EQ(fields.substr(0, 13), "0x81;T1;0x80;") << fields << verbose;
  EXPECT_GT(fields.size(), 13u) << "no Message-ID: " << fields;
  // The answer as it travels: labelled as an MM1 PDU, so that the reader
  // of the HTTP answer finds the M-Send.conf in it.
  EXPECT_EQ(http_answer_fields(r.headers, r.body, "-e http.content_type -e mmse.message_type -e mmse.transaction_id"),
            "application/vnd.wap.mms-message;0x81;T1")
      << r.headers;

  std::vector<std::string> lines = centre_requests(2);
  ASSERT_EQ(lines.size(), 2u) << centre_out << all_logs();
  std::string all_soap;
  for (const std::string &line : lines) {
    EXPECT_EQ(json_get(line, "d['path']"), "/mm7ok");
    std::string ctype = json_get(line, "d['headers']['Content-Type']");
    std::string body = unhex(json_get(line, "d['body']"));
    std::string parts = email_parts(ctype, body);
    EXPECT_NE(parts.find("text/plain:hello"), std::string::npos) << parts;
    size_t s = body.find("<?xml");
    size_t e = body.find("</env:Envelope>");
    ASSERT_TRUE(s != std::string::npos && e != std::string::npos) << body;
    std::string soap = body.substr(s, e + 15 - s);
    all_soap += xmllint_xpath(soap, "string(//*[local-name()='To']/*[local-name()='Number'])") + "\n";
  }
  EXPECT_NE(all_soap.find("4670000001"), std::string::npos) << all_soap;
  EXPECT_NE(all_soap.find("4670000002"), std::string::npos) << all_soap;
  EXPECT_TRUE(wait_for_log("statuscode=1000"));
}

// ALLOW_MULTIPLE_RECIPIENTS: one entry, the second recipient an extra
// destination, one request at the centre naming both.
TEST_F(MmsIn, MultipleRecipientsInOneEntry)
{
  configure({{"in1", "MM1", "ALLOW_MULTIPLE_RECIPIENTS=1", "mm1out"}}, {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  Reply r = post_mm1("in1", send_req({"+4670000001/TYPE=PLMN", "+4670000002/TYPE=PLMN"}));
  ASSERT_EQ(r.status, "200") << all_logs();
  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out;
  std::string pdu = unhex(json_get(lines[0], "d['body']"));
  std::string to = mmse_fields(pdu, "-e mmse.to");
  EXPECT_NE(to.find("4670000001"), std::string::npos) << to;
  EXPECT_NE(to.find("4670000002"), std::string::npos) << to;
  // The centre's Message-ID became the entry's SMSCID.
  EXPECT_TRUE(wait_for_log("message id mm1-1")) << all_logs();
  // A "wappush=" recipient makes a WAP push entry for the number, which an
  // MMS connector does not send.
  EXPECT_EQ(post_mm1("in1", send_req({"wappush=+4670000007/TYPE=PLMN"})).status, "200");
  EXPECT_TRUE(wait_for_log("Inserting qe with address +4670000007 and type 9")) << all_logs();
  EXPECT_TRUE(wait_for_log("Invalid message type for outgoing MMS"));
  EXPECT_EQ(centre_requests(2, 2).size(), 1u);
}

// Requests that must be refused, each answered as the protocol says and
// none submitted: the centre sees only the one good message at the end.
TEST_F(MmsIn, Mm1RefusalsSubmitNothing)
{
  configure({{"in1", "MM1", "VALID_DESTADDR_IN=\\+?[0-9]+", "mm1out"},
             {"auth", "MM1", "XAUTH=basic\nUSERS=users", "mm1out"}},
            {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  std::string good = send_req({"+4670000001/TYPE=PLMN"});
  // GET, an empty body, a body cut short by its Content-Length.
  quztest::ProcResult get = quztest::run_process(
      {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(ports["in1"]) + "/"});
  EXPECT_EQ(get.out, "400");
  EXPECT_EQ(post_mm1("in1", "").status, "400");
  // One refused recipient refuses the whole message: M-Send.conf 0x82.
  Reply refused = post_mm1("in1", send_req({"+4670000001/TYPE=PLMN", "x<y/TYPE=PLMN"}));
  EXPECT_EQ(refused.status, "400");
  EXPECT_EQ(mmse_fields(refused.body, "-e mmse.message_type -e mmse.response_status"), "0x81;0x82");
  // A value length that runs past the end.
  std::string past = good.substr(0, good.find("\x89") + 1) + "\x1f\x40";
  EXPECT_EQ(post_mm1("in1", past).status, "400");
  // Every proper prefix of a good request.
  quztest::ProcResult cut = quztest::run_process(
      {"python3", support("mms_client.py"), "prefixes", std::to_string(ports["in1"]), hex(good)}, "", 300);
  ASSERT_EQ(cut.exit_code(), 0) << cut.err;
  EXPECT_EQ(json_get(cut.out, "list(d['statuses'].keys())"), "[\"400\"]") << cut.out;
  // A body cut short (Content-Length larger than what is sent).
  quztest::ProcResult shortbody = quztest::run_process(
      {"python3", "-c",
       "import socket,sys\ns=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
       "s.sendall(b'POST / HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: application/vnd.wap.mms-message\\r\\n"
       "Content-Length: 500\\r\\n\\r\\n'+bytes.fromhex(sys.argv[2]))\ns.shutdown(socket.SHUT_WR)\n"
       "print(s.recv(100).split(b' ')[1].decode())",
       std::to_string(ports["in1"]), hex(good)},
      "", 90);
  EXPECT_EQ(shortbody.out, "400\n") << shortbody.err;
  // Wrong credentials: 401 with a challenge, and the password in no log.
  Reply denied = post_mm1("auth", good, {"-u", "vasp1:wrongpw77x"});
  EXPECT_EQ(denied.status, "401");
  EXPECT_NE(denied.headers.find("WWW-Authenticate: Basic"), std::string::npos) << denied.headers;
  Reply allowed = post_mm1("auth", send_req({"+4670000001/TYPE=PLMN"}, "good one"), {"-u", "vasp1:s3cretpw9"});
  EXPECT_EQ(allowed.status, "200");
  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out;
  EXPECT_NE(unhex(json_get(lines[0], "d['body']")).find("good one"), std::string::npos);
  std::string logs = all_logs();
  EXPECT_EQ(logs.find("wrongpw77x"), std::string::npos);
  EXPECT_EQ(logs.find("s3cretpw9"), std::string::npos);
  EXPECT_EQ(centre_requests(2, 3).size(), 1u) << centre_out;
}

// MM7 in: a SubmitRsp 1000 with the id for a good request; refusals for
// requests without content, Content-Type or SOAP part and for documents
// with external entities or entity bombs; only the good one is sent on.
TEST_F(MmsIn, Mm7RequestsAndRefusals)
{
  configure({{"in7", "MM7", "", "mm1out"}}, {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  Reply ok = post("in7", mm7_request(true), {kMm7Type, "SOAPAction: \"\""});
  ASSERT_EQ(ok.status, "200") << all_logs();
  EXPECT_EQ(xmllint_xpath(ok.body, "string(//*[local-name()='StatusCode'])"), "1000");
  EXPECT_NE(xmllint_xpath(ok.body, "string(//*[local-name()='MessageID'])"), "");
  EXPECT_EQ(xmllint_xpath(ok.body, "string(//*[local-name()='TransactionID'])"), "vasp-7");

  Reply nocontent = post("in7", mm7_request(false), {kMm7Type});
  EXPECT_EQ(nocontent.status, "200");
  EXPECT_EQ(xmllint_xpath(nocontent.body, "string(//*[local-name()='StatusCode'])"), "2007");
  EXPECT_EQ(xmllint_xpath(nocontent.body, "count(//*[local-name()='MessageID'])"), "0");

  EXPECT_EQ(post("in7", mm7_request(true), {"Content-Type:"}).status, "400");
  EXPECT_EQ(post("in7", "--OUTER--\r\n", {kMm7Type}).status, "400");
  const std::string xxe = "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                          "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body>"
                          "<SubmitReq><Subject>&x;</Subject></SubmitReq></env:Body></env:Envelope>";
  std::string lol = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  for (char c = 'b'; c <= 'j'; c++) {
    lol += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; i++)
      lol += std::string("&") + (char)(c - 1) + ";";
    lol += "\">";
  }
  lol += "]><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\"><env:Body><SubmitReq>"
         "<Subject>&j;</Subject></SubmitReq></env:Body></env:Envelope>";
  EXPECT_EQ(post("in7", mm7_request(true, xxe), {kMm7Type}).status, "400");
  EXPECT_EQ(post("in7", mm7_request(true, lol), {kMm7Type}).status, "400");

  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out;
  std::string pdu = unhex(json_get(lines[0], "d['body']"));
  EXPECT_NE(pdu.find("hello seven"), std::string::npos);
  EXPECT_EQ(mmse_fields(pdu, "-e mmse.to"), "+4670000005/TYPE=PLMN");
  EXPECT_EQ(centre_requests(2, 3).size(), 1u) << centre_out;
  EXPECT_EQ(all_logs().find("root:"), std::string::npos);
}

// A multipart body that ends before its closing delimiter (a Content-Length
// too short for what the client sends) is refused with 400 and the reason,
// and nothing of it goes on: a 300,000-byte image cut by 400 bytes never
// reaches the centre. PAP answers with a badmessage-response 2000 as well.
// The same request whole goes through with the image intact.
TEST_F(MmsIn, BodiesCutShortAreRefused)
{
  configure({{"in7", "MM7", "", "mm1out"}, {"pap", "PAP", "", "mm1out"}, {"cmg", "CMGPAP", "", "mm1out"}},
            {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  std::string image = "\xff\xd8\xff\xe0";
  while (image.size() < 300000)
    image += (char)((image.size() * 131) & 0xff);
  std::string soap = kSoapBody;
  soap.replace(soap.find("%CONTENT%"), 9, "<Content href=\"cid:content1\"/>");
  const std::string whole = "--OUTER\r\nContent-Type: text/xml\r\nContent-ID: <soap1>\r\n\r\n" + soap +
                            "\r\n--OUTER\r\nContent-Type: multipart/mixed; boundary=INNER\r\nContent-ID: <content1>\r\n\r\n"
                            "--INNER\r\nContent-Type: image/jpeg\r\nContent-ID: <i1>\r\n\r\n" +
                            image + "\r\n--INNER--\r\n--OUTER--\r\n";

  // The whole request is sent, with a Content-Length 400 bytes short.
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nSOAPAction: \"\"\r\n" + std::string(kMm7Type) +
                           "\r\nContent-Length: " + std::to_string(whole.size() - 400) + "\r\n\r\n";
  std::string wire = dir + "/cut.bin";
  std::ofstream(wire, std::ios::binary) << head << whole;
  quztest::ProcResult shortlen = quztest::run_process(
      {"python3", "-c",
       "import socket,sys\ns=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
       "s.sendall(open(sys.argv[2],'rb').read())\nr=b''\n"
       "while b'\\r\\n' not in r:\n  d=s.recv(4096)\n  if not d: break\n  r+=d\n"
       "print(r.split(b'\\r\\n')[0].decode())",
       std::to_string(ports["in7"]), wire},
      "", 90);
  EXPECT_EQ(shortlen.out, "HTTP/1.1 400 Multipart body without its closing delimiter\n") << shortlen.err << all_logs();

  for (const char *connector : {"pap", "cmg"}) {
    SCOPED_TRACE(connector);
    std::string push = pap_request(std::string("push-") + connector);
    Reply cut = post(connector, push.substr(0, push.size() - 30), {kPapType});
    EXPECT_EQ(cut.status, "400") << cut.body;
    EXPECT_NE(cut.headers.find(" 400 Multipart body without its closing delimiter\r\n"), std::string::npos)
        << cut.headers;
    EXPECT_EQ(xmllint_xpath(cut.body, "string(//badmessage-response/@code)"), "2000") << cut.body;
  }

  Reply ok = post("in7", whole, {kMm7Type, "SOAPAction: \"\""});
  ASSERT_EQ(ok.status, "200") << all_logs();
  EXPECT_EQ(xmllint_xpath(ok.body, "string(//*[local-name()='StatusCode'])"), "1000");
  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out;
  std::string pdu = unhex(json_get(lines[0], "d['body']"));
  EXPECT_NE(pdu.find(image), std::string::npos) << "the image is not whole at the centre";
  EXPECT_EQ(centre_requests(2, 3).size(), 1u) << centre_out;
}

// PAP in: push-response 1001 with HTTP 202 (200 on CMG-PAP), version 2.1
// refused with 3002, a push id holding markup and a control character
// answered in a well-formed document, a push without content refused.
TEST_F(MmsPap, PapPushesAndAnswers)
{
  configure({{"pap", "PAP", "", "mm1out"}, {"cmg", "CMGPAP", "", "mm1out"}}, {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  Reply ok = post("pap", pap_request("push-1"), {kPapType});
  ASSERT_EQ(ok.status, "202") << all_logs();
  EXPECT_EQ(xmllint_xpath(ok.body, "string(//push-response/@push-id)"), "push-1");
  EXPECT_EQ(xmllint_xpath(ok.body, "string(//response-result/@code)"), "1001");
  Reply cmg = post("cmg", pap_request("push-2"), {kPapType});
  EXPECT_EQ(cmg.status, "200");
  EXPECT_EQ(xmllint_xpath(cmg.body, "string(//response-result/@code)"), "1001");
  Reply v21 = post("pap", pap_request("push-3", "2.1"), {kPapType});
  EXPECT_EQ(xmllint_xpath(v21.body, "string(//badmessage-response/@code)"), "3002");
  Reply odd = post("pap", pap_request("p&lt;&amp;&quot;x"), {kPapType});
  EXPECT_EQ(odd.status, "202");
  EXPECT_EQ(xmllint_xpath(odd.body, "string(//response-result/@code)"), "1001") << odd.body;
  EXPECT_EQ(xmllint_xpath(odd.body, "string(//push-response/@push-id)"), "p<&\"x") << odd.body;
  Reply control = post("pap", pap_request("p&#1;x"), {kPapType});
  EXPECT_EQ(control.status, "202");
  EXPECT_EQ(xmllint_xpath(control.body, "string(//badmessage-response/@code)"), "2000") << control.body;
  Reply empty = post("pap", pap_request("push-5", "2.0", "none"), {kPapType});
  EXPECT_EQ(xmllint_xpath(empty.body, "string(//badmessage-response/@code)"), "2000");
  // A result notification: one report keyed by the push id with the
  // notification's status, answered with a resultnotification-response.
  std::string note = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                     "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap><resultnotification-message "
                     "push-id=\"push-77\" message-state=\"delivered\" code=\"1000\"><address "
                     "address-value=\"+4670000006\"/></resultnotification-message></pap>";
  Reply rn = post("pap", note, {"Content-Type: application/xml"});
  EXPECT_EQ(rn.status, "202");
  EXPECT_EQ(xmllint_xpath(rn.body, "string(//resultnotification-response/@code)"), "1001") << rn.body;
  EXPECT_TRUE(wait_for_log("keyword `push-77' part id `' source `' dest `+4670000006' status 1")) << all_logs();
  std::vector<std::string> lines = centre_requests(3);
  ASSERT_EQ(lines.size(), 3u) << centre_out;
  for (const std::string &line : lines)
    EXPECT_NE(unhex(json_get(line, "d['body']")).find("hello pap"), std::string::npos);
  EXPECT_EQ(centre_requests(4, 3).size(), 3u) << centre_out;
}

// EAIF in: HTTP 204 with the message id header.
TEST_F(MmsPap, EaifAnswersNoContentWithMessageId)
{
  configure({{"eaif", "EAIF", "", "mm1out"}}, {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  Reply r = post_mm1("eaif", send_req({"+4670000001/TYPE=PLMN"}));
  EXPECT_EQ(r.status, "204");
  EXPECT_NE(r.headers.find("X-Nokia-Mmsc-message-id: "), std::string::npos) << r.headers;
  EXPECT_EQ(centre_requests(1).size(), 1u);
}

// An MMS notification pushed to a "WAPPUSH=" recipient leaves over SMPP as
// a WAP push a handset can take: to the WAP push port, a WSP Push PDU of
// the MMS content type addressed to the MMS user agent, whose body is the
// notification as the push proxy's client wrote it. A delivery report that
// a centre posts over EAIF for such a recipient leaves the same way, its
// PDU written from the entry. tshark reads each submit_sm from the SMPP
// layer down to the MMSE fields.
TEST_F(MmsPap, NotificationsAndReportsToWapPushRecipientsLeaveAsWapPush)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  quztest::Background smsc;
  std::string first =
      quztest::start_peer(smsc, {"node", quztest::smpp_node_script(QUZ_SOURCE_DIR, "smpp_raw_e2e.js"), "smsc",
                                 "--timeout", "600"},
                          "listening");
  const std::string smscport = json_get(first, "d['port']");
  ASSERT_GT(atoi(smscport.c_str()), 0) << first;
  configure({{"pap", "PAP", "", "sms"}, {"eaif", "EAIF", "", "sms"}},
            {{"sms", "SMPP", "127.0.0.1:" + smscport, "USERNAME=quz\nPASSWORD=centrepw\nINTERFACEVERSION=34"}});
  start_quzd();
  const std::string location = "http://mmsc.example/m/77";
  std::string ind = "\x8c\x82";
  ind += quztest::cat("\x98", text_string("n77"));
  ind += "\x8d\x90";
  ind += quztest::cat("\x83", text_string(location));
  ind += std::string("\x8e\x02\x10\x00", 4); // Message-Size 4096
  ind += "\x8a\x80";
  ind += "\x88\x05\x81\x03\x01\x51\x80"; // Expiry in 86400 s
  Reply r = post("pap", pap_request("push-n", "2.0", ind, "WAPPUSH=+4533334444"), {kPapType});
  ASSERT_EQ(r.status, "202") << r.body << all_logs();
  EXPECT_EQ(xmllint_xpath(r.body, "string(//response-result/@code)"), "1001") << r.body;

  // The next submit_sm the centre got, read by tshark: the fields asked
  // for after those of the SMS and the WSP push.
  auto next_push = [&](const std::string &mmse) {
    std::string hex;
    for (int i = 0; i < 60 && hex.empty(); i++) {
      std::string line = smsc.read_line(2);
      if (json_get(line, "d.get('type')") == "submit_sm")
        hex = json_get(line, "d['hex']");
    }
    EXPECT_FALSE(hex.empty()) << all_logs();
    std::string submit = unhex(hex);
    quztest::Packet p(submit.begin(), submit.end());
    std::vector<quztest::Packet> packets = {quztest::tcp_packet(40000, 2775, 1, p)};
    std::string verbose = quztest::tshark_run(quztest::LINKTYPE_RAW, packets, "-d tcp.port==2775,smpp -V");
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
    std::string fields = quztest::tshark_run(
        quztest::LINKTYPE_RAW, packets,
        "-d tcp.port==2775,smpp -T fields -E separator=';' -E occurrence=a -E aggregator=, -e smpp.destination_addr "
        "-e gsm_sms.destination_port -e wsp.pdu_type -e wsp.header.content_type "
        "-e wsp.header.x_wap_application_id " + mmse);
    const std::string push = "+4533334444;2948;0x06;application/vnd.wap.mms-message;x-wap-application:mms.ua;";
    EXPECT_EQ(fields.substr(0, push.size()), push) << verbose;
    return fields.size() >= push.size() ? fields.substr(push.size()) : fields;
  };
  EXPECT_EQ(next_push("-e mmse.message_type -e mmse.transaction_id -e mmse.content_location -e mmse.message_size"),
            "0x82;n77;" + location + ";4096");

  std::string report = "\x8c\x86\x8d\x90";
  report += quztest::cat("\x8b", text_string("mid-78"), "\x97", text_string("WAPPUSH=+4533334444/TYPE=PLMN"));
  report += std::string("\x85\x04\x65\x5f\x2a\x80\x95\x81", 8);
  EXPECT_EQ(post_mm1("eaif", report).status, "204") << all_logs();
  EXPECT_EQ(next_push("-e mmse.message_type -e mmse.message_id -e mmse.status -e mmse.to"),
            "0x86;mid-78;0x81;+4533334444/TYPE=PLMN");
  smsc.stop();
}

// What outgoing connectors make of the centre's replies, and a text
// message turned into an MMS with one "text.txt" part.
TEST_F(MmsOut, OutgoingRepliesDecideTheSend)
{
  configure({{"a", "MM1", "", "bad"}, {"b", "MM1", "", "sw"}, {"c", "MM1", "", "fail7"}, {"d", "MM1", "", "papok"},
             {"e", "MM1", "", "papfail"}, {"f", "MM1", "", "sw"}},
            {{"bad", "MM1", "mm1bad", "MAXTRIES=1"}, {"sw", "MM1", "eaif"}, {"fail7", "MM7", "mm7fail", "MAXTRIES=1"},
             {"papok", "PAP", "papok"}, {"papfail", "PAP", "papfail", "MAXTRIES=1"}});
  start_quzd();
  for (const char *in : {"a", "b", "c", "d", "e"})
    EXPECT_EQ(post_mm1(in, send_req({"+4670000001/TYPE=PLMN"})).status, "200") << in;
  EXPECT_TRUE(wait_for_log("(bad,0) status failed, statuscode=-129")) << all_logs();
  EXPECT_TRUE(wait_for_log("switching to protocol EAIF"));
  EXPECT_TRUE(wait_for_log("(sw,0) status ok, statuscode=-128"));
  EXPECT_TRUE(wait_for_log("(fail7,0) status failed, statuscode=3001"));
  EXPECT_TRUE(wait_for_log("(papok,0) status ok, statuscode=1001"));
  EXPECT_TRUE(wait_for_log("message id pap-"));
  EXPECT_TRUE(wait_for_log("(papfail,0) status failed, statuscode=2001"));
  // After the switch the connector speaks EAIF: its next send succeeds
  // with the reply's plain 200.
  EXPECT_EQ(post_mm1("f", send_req({"+4670000001/TYPE=PLMN"})).status, "200");
  EXPECT_TRUE(wait_for_log("(sw,0) status ok, statuscode=200"));
  std::vector<std::string> lines = centre_requests(6);
  ASSERT_EQ(lines.size(), 6u) << centre_out;
  for (const std::string &line : lines)
    if (json_get(line, "d['path']") == "/papok") {
      std::string body = unhex(json_get(line, "d['body']"));
      std::string pap = email_leaf(json_get(line, "d['headers']['Content-Type']"), body, "application/xml");
      EXPECT_EQ(xmllint_xpath(pap, "string(//address/@address-value)"), "+4670000001/TYPE=PLMN") << pap;
    }
}

// A push asking for a result notification: the entry carries that
// address, goes out over MM1 (the centre's Message-ID becomes the key of
// its report record), and the centre's result notification for that id
// becomes a report that the notifying PAP connector posts to the address:
// on a connection of its own that closes after it, without the
// connector's credentials, which go only to its own centre.
TEST_F(MmsOut, ReportPostedToItsDlrAddress)
{
  quztest::Background other;
  ASSERT_TRUE(other.start({"python3", support("mms_centre.py")}));
  const int otherport = atoi(json_get(other.read_line(60), "d['port']").c_str());
  ASSERT_GT(otherport, 0);
  configure({{"pap", "PAP", "ROUTEDLR=notify", "mm1out"}},
            {{"mm1out", "MM1", "mm1ok"},
             {"notify", "PAP", "http://quz:n0tifypw5@127.0.0.1:" + std::to_string(centreport) + "/papok"}});
  start_quzd();
  const std::string report_url = "http://127.0.0.1:" + std::to_string(otherport) + "/report/papok";
  std::string push = pap_request("push-9");
  push.replace(push.find("<push-message push-id=\"push-9\""), 30,
               "<push-message push-id=\"push-9\" ppg-notify-requested-to=\"" + report_url + "\"");
  Reply ok = post("pap", push, {kPapType});
  ASSERT_EQ(ok.status, "202") << ok.body << all_logs();
  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out;
  EXPECT_EQ(json_get(lines[0], "d['path']"), "/mm1ok");
  ASSERT_TRUE(wait_for_log("message id mm1-1")) << all_logs();

  // The centre's result notification for its id.
  std::string note = "<?xml version=\"1.0\"?>\n<!DOCTYPE pap PUBLIC \"-//WAPFORUM//DTD PAP 2.0//EN\" "
                     "\"http://www.wapforum.org/DTD/pap_2.0.dtd\">\n<pap><resultnotification-message "
                     "push-id=\"mm1-1\" message-state=\"delivered\" code=\"1000\"><address "
                     "address-value=\"+4670000006\"/></resultnotification-message></pap>";
  Reply rn = post("pap", note, {"Content-Type: application/xml"});
  EXPECT_EQ(rn.status, "202") << rn.body;
  std::string line = other.read_line(60);
  ASSERT_FALSE(line.empty()) << all_logs();
  EXPECT_EQ(json_get(line, "d['path']"), "/report/papok") << line;
  EXPECT_EQ(json_get(line, "d['headers'].get('Authorization', '')"), "") << line;
  EXPECT_EQ(json_get(line, "d['headers'].get('Connection', '').lower()"), "close") << line;
  std::string body = unhex(json_get(line, "d['body']"));
  std::string pap = email_leaf(json_get(line, "d['headers']['Content-Type']"), body, "application/xml");
  EXPECT_EQ(xmllint_xpath(pap, "string(//address/@address-value)").rfind("+4670000006", 0), 0u) << pap;
  EXPECT_TRUE(wait_for_log("(notify,0) status ok, statuscode=1001")) << all_logs();
  // Nothing of the report went to the connector's own centre, and its
  // password is in no log.
  EXPECT_EQ(centre_requests(2, 3).size(), 1u) << centre_out;
  EXPECT_EQ(all_logs().find("n0tifypw5"), std::string::npos);
  other.stop();
}

// An M-Delivery.ind that a centre posts over EAIF for its message mid-77
// goes on over MM1 naming that message, not our entry (tshark reads the
// PDU the next centre got).
TEST_F(MmsOut, RelayedDeliveryReportKeepsItsMessageId)
{
  ASSERT_TRUE(quztest::have_tshark()) << "tshark is needed";
  configure({{"eaif", "EAIF", "", "mm1out"}}, {{"mm1out", "MM1", "mm1ok"}});
  start_quzd();
  std::string report = "\x8c\x86\x8d\x90";
  report += quztest::cat("\x8b", text_string("mid-77"), "\x97", text_string("+4670000001/TYPE=PLMN"));
  report += std::string("\x85\x04\x65\x5f\x2a\x80\x95\x81", 8); // Date, Status Retrieved
  Reply r = post_mm1("eaif", report);
  ASSERT_EQ(r.status, "204") << r.headers << all_logs();
  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out << all_logs();
  std::string pdu = unhex(json_get(lines[0], "d['body']"));
  std::string verbose;
  std::string fields =
      mmse_fields(pdu, "-e mmse.message_type -e mmse.message_id -e mmse.status -e mmse.to", &verbose);
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  EXPECT_EQ(fields, "0x86;mid-77;0x81;+4670000001/TYPE=PLMN") << verbose;
}

// An application that answers our DeliverReq with a DeliverRsp of status
// 1000 has taken the message: the send succeeds at the first try.
TEST_F(MmsOut, DeliverRspIsAnAnswer)
{
  configure({{"in1", "MM1", "", "app"}}, {{"app", "MM7", "mm7deliver", "DEFAULT_SMSCOP=2"}});
  start_quzd();
  ASSERT_EQ(post_mm1("in1", send_req({"+4670000001/TYPE=PLMN"}, "to the app")).status, "200") << all_logs();
  EXPECT_TRUE(wait_for_log("(app,0) status ok, statuscode=1000")) << all_logs();
  std::vector<std::string> lines = centre_requests(1);
  ASSERT_EQ(lines.size(), 1u) << centre_out;
  std::string body = unhex(json_get(lines[0], "d['body']"));
  size_t s = body.find("<?xml"), e = body.find("</env:Envelope>");
  ASSERT_TRUE(s != std::string::npos && e != std::string::npos) << body;
  EXPECT_EQ(xmllint_xpath(body.substr(s, e + 15 - s), "count(//*[local-name()='DeliverReq'])"), "1");
  EXPECT_EQ(all_logs().find("(app,0) status failed"), std::string::npos);
  EXPECT_EQ(centre_requests(2, 3).size(), 1u) << centre_out;
}

// A configured MIMEBOUNDARY that the content holds is not used: a text
// part and a binary part that carry its delimiters (of both levels) reach
// the centre as the parts they are, over MM7 (text 7bit, image base64) and
// CMG-PAP (image binary), as python3's email package reads the requests.
TEST_F(MmsOut, BoundaryHeldByTheContentIsNotUsed)
{
  configure({{"in7", "MM1", "", "mm7out"}, {"incmg", "MM1", "", "cmgout"}},
            {{"mm7out", "MM7", "mm7ok", "MIMEBOUNDARY=QZfixedB"},
             {"cmgout", "CMGPAP", "http://quz:cmgpw@127.0.0.1:" + std::to_string(centreport) + "/papok",
              "MIMEBOUNDARY=QZfixedB\nXAUTH=basic"}});
  start_quzd();
  const std::string text = "hello\r\n--QZfixedB.1\r\nContent-Type: text/plain\r\n\r\nforged\r\n--QZfixedB.2--\r\nbye";
  std::string image = std::string("GIF89a\0\x01\r\n--QZfixedB.2\r\nContent-Type: image/gif\r\n\r\n", 47);
  for (int i = 0; i < 256; i++)
    image += (char)i;
  image += "\r\n--QZfixedB.1--\r\n";
  const std::string pdu = send_req_parts({{'\x83', text}, {'\x9d', image}});
  EXPECT_EQ(post_mm1("in7", pdu).status, "200") << all_logs();
  EXPECT_EQ(post_mm1("incmg", pdu).status, "200") << all_logs();
  std::vector<std::string> lines = centre_requests(2);
  ASSERT_EQ(lines.size(), 2u) << centre_out << all_logs();
  for (const std::string &line : lines) {
    const std::string path = json_get(line, "d['path']");
    SCOPED_TRACE(path);
    std::string ctype = json_get(line, "d['headers']['Content-Type']");
    EXPECT_NE(ctype.find("boundary=\"QZfixedB"), std::string::npos) << ctype;
    EXPECT_EQ(ctype.find("boundary=\"QZfixedB.1\""), std::string::npos) << ctype;
    std::vector<std::string> leaves = email_leaves(ctype, unhex(json_get(line, "d['body']")));
    ASSERT_EQ(leaves.size(), 3u) << quztest::cat(leaves.size()) << " leaves";
    EXPECT_EQ(leaves[0].rfind(path == "/mm7ok" ? "text/xml " : "application/xml ", 0), 0u) << leaves[0];
    EXPECT_EQ(leaves[1], "text/plain " + hex(text) + " 0");
    EXPECT_EQ(leaves[2], "image/gif " + hex(image) + " 0");
  }
  EXPECT_TRUE(wait_for_log("(mm7out,0) status ok, statuscode=1000"));
  EXPECT_TRUE(wait_for_log("(cmgout,0) status ok, statuscode=1001"));
}

// quzd's outgoing MM7 and PAP connectors post to its own incoming ones,
// which send on to the centre over MM1: the text part arrives intact.
TEST_F(MmsOut, LoopThroughOwnConnectors)
{
  configure({{"start7", "MM1", "", "loop7"}, {"startpap", "MM1", "", "looppap"}, {"startmm1", "MM1", "", "loopmm1"},
             {"in7", "MM7", "", "mm1out"}, {"inpap", "PAP", "", "mm1out"}, {"inmm1", "MM1", "", "mm1out"}},
            {{"mm1out", "MM1", "mm1ok"}, {"loop7", "MM7", "http://127.0.0.1:PORT7/"},
             {"looppap", "PAP", "http://127.0.0.1:PORTPAP/"}, {"loopmm1", "MM1", "http://127.0.0.1:PORTMM1/"}});
  std::string cfg = read_file(dir + "/server.cfg");
  cfg.replace(cfg.find("PORT7"), 5, std::to_string(ports["in7"]));
  cfg.replace(cfg.find("PORTPAP"), 7, std::to_string(ports["inpap"]));
  cfg.replace(cfg.find("PORTMM1"), 7, std::to_string(ports["inmm1"]));
  std::ofstream(dir + "/server.cfg") << cfg;
  start_quzd();
  EXPECT_EQ(post_mm1("start7", send_req({"+4670000001/TYPE=PLMN"}, "via seven")).status, "200");
  EXPECT_EQ(post_mm1("startpap", send_req({"+4670000002/TYPE=PLMN"}, "via pap")).status, "200");
  EXPECT_EQ(post_mm1("startmm1", send_req({"+4670000003/TYPE=PLMN"}, "via mm1")).status, "200");
  std::vector<std::string> lines = centre_requests(3);
  ASSERT_EQ(lines.size(), 3u) << centre_out << all_logs();
  std::string both;
  for (const std::string &line : lines) {
    std::string pdu = unhex(json_get(line, "d['body']"));
    std::string verbose;
    mmse_fields(pdu, "-e mmse.to", &verbose);
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    both += verbose;
  }
  EXPECT_NE(both.find("via seven"), std::string::npos) << both;
  EXPECT_NE(both.find("via pap"), std::string::npos) << both;
  EXPECT_NE(both.find("via mm1"), std::string::npos) << both;
  EXPECT_TRUE(wait_for_log("(loopmm1,0) status ok, statuscode=-128"));
  EXPECT_NE(both.find("4670000001"), std::string::npos);
  EXPECT_NE(both.find("4670000002"), std::string::npos);
}

// The sample in etc/mms, its ports moved: it verifies, takes MM1 and
// MM7 (with the provider's credentials) and sends both on as MM7 with the
// centre's credentials.
TEST_F(MmsOut, SampleConfiguration)
{
  for (const char *name : {"server.cfg", "routing", "users"})
    fs::copy_file(std::string(QUZ_SOURCE_DIR) + "/etc/mms/" + name, dir + "/" + name,
                  fs::copy_options::overwrite_existing);
  ports["mm1"] = quztest::free_port();
  ports["mm7"] = quztest::free_port();
  std::string cfg = read_file(dir + "/server.cfg");
  auto swap = [&cfg](const std::string &from, const std::string &to) {
    size_t at = cfg.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    cfg.replace(at, from.size(), to);
  };
  char k[16];
  snprintf(k, sizeof k, "0x%08x", key);
  swap("SHMKEY=0x51a5e1d6", std::string("SHMKEY=") + k);
  swap("ADDRESS=127.0.0.1:8090", "ADDRESS=127.0.0.1:" + std::to_string(ports["mm1"]));
  swap("ADDRESS=127.0.0.1:8091", "ADDRESS=127.0.0.1:" + std::to_string(ports["mm7"]));
  swap("@127.0.0.1:8092/mm7", "@127.0.0.1:" + std::to_string(centreport) + "/mm7ok");
  cfg = "SPOOLDIR=" + dir + "/spool\n" + cfg;
  std::ofstream(dir + "/server.cfg") << cfg;
  quztest::ProcResult verify = quzd({"--verify"});
  ASSERT_EQ(verify.exit_code(), 0) << verify.out << verify.err;
  start_quzd();
  EXPECT_EQ(post_mm1("mm1", send_req({"+4670000001/TYPE=PLMN"}, "from a handset")).status, "200");
  EXPECT_EQ(post("mm7", mm7_request(true), {kMm7Type}, {"-u", "vasp1:wrong"}).status, "401");
  EXPECT_EQ(post("mm7", mm7_request(true), {kMm7Type}, {"-u", "vasp1:secret1"}).status, "200");
  std::vector<std::string> lines = centre_requests(2);
  ASSERT_EQ(lines.size(), 2u) << centre_out << all_logs();
  std::string texts;
  for (const std::string &line : lines) {
    // Basic quz:changeme, the centre's credentials from ADDRESS.
    EXPECT_EQ(json_get(line, "d['headers'].get('Authorization','')"), "Basic cXV6OmNoYW5nZW1l");
    texts += email_parts(json_get(line, "d['headers']['Content-Type']"), unhex(json_get(line, "d['body']")));
  }
  EXPECT_NE(texts.find("text/plain:from a handset"), std::string::npos) << texts;
  EXPECT_NE(texts.find("text/plain:hello seven"), std::string::npos) << texts;
}

// 500 acknowledged submissions survive a kill -9: after the restart every
// one reaches the centre.
TEST_F(MmsDurable, AcknowledgedSubmissionsSurviveKill)
{
  configure({{"in1", "MM1", "", "mm1out"}}, {{"mm1out", "MM1", "mm1ok"}});
  // The centre is not there yet: everything stays queued.
  std::string cfg = read_file(dir + "/server.cfg");
  std::string real = std::to_string(centreport);
  std::string dead = std::to_string(quztest::free_port());
  cfg.replace(cfg.find(":" + real + "/"), real.size() + 1, ":" + dead);
  std::ofstream(dir + "/server.cfg") << cfg;
  start_quzd();
  quztest::ProcResult r =
      quztest::run_process({"python3", support("mms_client.py"), "many", std::to_string(ports["in1"]), "500", "4"},
                           "", 600);
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  ASSERT_EQ(json_get(r.out, "d['ok']"), "500") << r.out;
  kill(quzd_pid, SIGKILL);
  server.stop();
  int id = shmget(key, 0, 0);
  if (id >= 0)
    shmctl(id, IPC_RMID, nullptr);
  cfg.replace(cfg.find(":" + dead), dead.size() + 1, ":" + real + "/");
  std::ofstream(dir + "/server.cfg") << cfg;
  start_quzd(2);
  // Distinct messages at the centre (a message may come twice: sent
  // before the kill and again after it).
  auto distinct = [this] {
    quztest::ProcResult r = quztest::run_process(
        {"python3", "-c",
         "import json,sys,re\ns=set()\nfor l in sys.stdin:\n  d=json.loads(l)\n"
         "  m=re.search(rb'hello (\\d+) ',bytes.fromhex(d.get('body','')))\n  s.add(m.group(1)) if m else 0\n"
         "print(len(s))"},
        centre_out, 120);
    return r.out;
  };
  centre_requests(500, 300);
  for (int i = 0; i < 10 && distinct() != "500\n"; i++)
    centre_requests(count_of(centre_out, "\"path\"") + 50, 10);
  EXPECT_EQ(distinct(), "500\n") << count_of(centre_out, "\"path\"");
}

} // namespace
