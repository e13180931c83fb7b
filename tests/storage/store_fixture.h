// Shared helpers of the storage tests: a private spool directory, byte
// strings written as hex, and the warning lines logged while code runs.
#ifndef QUZ_TEST_STORE_FIXTURE_H
#define QUZ_TEST_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include "hex.h"
#include "vbuftype.h"
#include "log_capture.h"
#include "xlog.h"
#include "xtime.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace storetest {

using quztest::hex;
using quztest::unhex_string;

// A vbuf_t that releases itself.
struct Buf {
  vbuf_t v;
  Buf() { vbuf_init0(&v); }
  ~Buf() { vbuf_freeptr(&v); }
  Buf(const Buf &) = delete;
  Buf &operator=(const Buf &) = delete;
  vbuf_t *operator&() { return &v; }
  std::string str() const { return std::string(v.ptr, v.len); }
};

using quztest::captured;

inline bool contains(const std::vector<std::string> &lines, const std::string &text)
{
  for (const auto &l : lines)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

// Points the process's spool directory at a fresh temporary directory for
// the length of a test.
class SpoolTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    spool = dir + "/spool";
    logs = dir + "/log";
    std::filesystem::create_directories(spool);
    std::filesystem::create_directories(logs);
    saved = spooldir;
    spooldir = const_cast<char *>(spool.c_str());
  }
  void TearDown() override
  {
    spooldir = saved;
    std::filesystem::remove_all(dir);
  }
  bool exists(const std::string &name) const { return std::filesystem::exists(spool + "/" + name); }

  std::string dir, spool, logs;
  char *saved = nullptr;
};

} // namespace storetest

#endif
