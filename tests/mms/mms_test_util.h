// Helpers of the MM7 and PAP document tests: xmllint as the judge of
// well-formedness, a connector and instance record to write documents
// for, a scoped time zone, and small buffers.
#ifndef QUZ_TEST_MMS_UTIL_H
#define QUZ_TEST_MMS_UTIL_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "connector.h"
#include "vbuftype.h"
#include "wsp_test_util.h"
#include "yrp.h"

namespace mmstest {

using wsptest::Buf;

inline bool have_xmllint()
{
  return system("command -v xmllint >/dev/null 2>&1") == 0;
}

// Runs "xmllint --noout --nonet" on the document; "" when it is well
// formed, else what xmllint said (or a note that it could not run).
inline std::string xmllint_errors(const std::string &doc)
{
  char path[] = "/tmp/quz_xml_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0)
    return "cannot create a temporary file";
  bool ok = write(fd, doc.data(), doc.size()) == (ssize_t)doc.size();
  close(fd);
  std::string out = ok ? "" : "cannot write the temporary file";
  if (ok) {
    std::string cmd = std::string("xmllint --noout --nonet ") + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      out = "cannot run xmllint";
    } else {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
      int rc = pclose(p);
      if (rc != 0 && out.empty())
        out = "xmllint failed with status " + std::to_string(rc);
    }
  }
  unlink(path);
  return out;
}

// A connector and one instance of it, as the writers read them.
struct Instance {
  connector_t connector{};
  connectorchild_t cc{};
  char name[32] = "(mm7,0)";

  explicit Instance(int protocol, int subprotocol = SUBPROTOCOL_DEFAULT)
  {
    connector.name = name;
    connector.protocol = protocol;
    connector.subprotocol = subprotocol;
    connector.type = CONNECTOR_TYPE_OUTGOING;
    connector.smscop = 1;
    yrp_oh_init(&connector.oh_default, 4);
    cc.connector = &connector;
    cc.nameno = name;
  }
  ~Instance() { yrp_oh_destroy(&connector.oh_default); }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
};

// Sets TZ for the lifetime of the object.
struct ScopedTZ {
  std::string old;
  bool had;
  explicit ScopedTZ(const char *tz)
  {
    const char *o = getenv("TZ");
    had = o != nullptr;
    if (had)
      old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ()
  {
    if (had)
      setenv("TZ", old.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

inline size_t count_of(const std::string &text, const std::string &what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

} // namespace mmstest

#endif
