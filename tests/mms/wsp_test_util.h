// Small helpers shared by the WSP, WBXML and MMS tests: hex fixtures, a
// scoped buffer, running wbxml2xml on a document, and tshark on a push PDU
// sent to the WAP push port.
#ifndef QUZ_TEST_WSP_UTIL_H
#define QUZ_TEST_WSP_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "hex.h"
#include "pcap.h"
#include "vbuftype.h"

namespace wsptest {

using quztest::unhex;

/* The fixtures' own spelling: upper-case pairs with a blank between. */
inline std::string tohex(const void *data, size_t len)
{
  return quztest::hex(data, len, quztest::HexCase::upper, " ");
}

inline std::string tohex(const vbuf_t *v)
{
  return tohex(v->ptr, v->len);
}

inline std::vector<uint8_t> bytes(const vbuf_t *v)
{
  return std::vector<uint8_t>(v->ptr, v->ptr + v->len);
}

/* A buffer a test writes into and reads back, freed at the end of its
 * scope. */
struct Buf {
  vbuf_t v;
  Buf() { vbuf_init0(&v); }
  explicit Buf(const std::string &s)
  {
    vbuf_init0(&v);
    vbuf_append2(&v, s.data(), (int)s.size());
  }
  explicit Buf(const std::vector<uint8_t> &b)
  {
    vbuf_init0(&v);
    vbuf_append2(&v, b.data(), (int)b.size());
  }
  ~Buf() { vbuf_freeptr(&v); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  std::string str() const { return std::string(v.ptr, v.len); }
  std::vector<uint8_t> bytes() const { return wsptest::bytes(&v); }
  std::string hexed() const { return tohex(&v); }
};

inline bool have_wbxml2xml()
{
  return system("command -v wbxml2xml >/dev/null 2>&1") == 0;
}

// Decodes a WBXML document with wbxml2xml (language forced when given);
// the XML it writes, or "" when it refused the document.
inline std::string wbxml2xml(const void *data, size_t len, const std::string &language = "")
{
  char in[] = "/tmp/quz_wbxml_XXXXXX";
  int fd = mkstemp(in);
  if (fd < 0)
    return "";
  bool ok = write(fd, data, len) == (ssize_t)len;
  close(fd);
  std::string outpath = std::string(in) + ".xml";
  std::string cmd = "wbxml2xml -m 0 " + (language.empty() ? "" : "-l " + language + " ") + "-o " + outpath +
                    " " + in + " >/dev/null 2>&1";
  std::string out;
  if (ok && system(cmd.c_str()) == 0) {
    if (FILE *fp = fopen(outpath.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        out.append(buf, n);
      fclose(fp);
    }
  }
  unlink(in);
  unlink(outpath.c_str());
  return out;
}

// Sends the PDU as a UDP datagram to the WAP push port and returns
// tshark's verbose decoding.
inline std::string tshark_push(const std::vector<uint8_t> &pdu)
{
  return quztest::tshark_run(quztest::LINKTYPE_RAW, {quztest::udp_packet(9200, 2948, pdu)}, "-V");
}

// The same with selected fields, separated by ';'.
inline std::string tshark_push_fields(const std::vector<uint8_t> &pdu, const std::string &fields)
{
  return quztest::tshark_run(quztest::LINKTYPE_RAW, {quztest::udp_packet(9200, 2948, pdu)},
                             "-T fields -E separator=';' -E occurrence=a -E aggregator=, " + fields);
}

// True when tshark flagged the packet as malformed or raised an error.
inline bool tshark_complains(const std::string &verbose)
{
  return verbose.find("Malformed") != std::string::npos || verbose.find("Expert Info (Error") != std::string::npos;
}

} // namespace wsptest

#endif
