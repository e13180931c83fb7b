/*
 * log_capture.cpp - see log_capture.h.
 */
#include "log_capture.h"

#include "pbuf.h"
#include "xlog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quztest {

// The variable is set before the log service starts and removed after it is freed; an earlier
// value is not restored. The texts are copied into strings because the list is freed before
// returning.
std::vector<std::string> captured(const std::string &logdir, const std::function<void()> &fn)
{
  setenv("QUZLOGDIR", logdir.c_str(), 1);
  logserver_alloc();
  log_capture();
  fn();
  pbuf_t *texts = log_get_captured();
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(texts); i++)
    out.push_back(static_cast<const char *>(pbuf_getat(texts, i)));
  pbuf_free(texts);
  logserver_free();
  unsetenv("QUZLOGDIR");
  return out;
}

// When no directory can be made, fn is not run, and the empty result looks like a run that logged
// nothing.
std::vector<std::string> captured(const std::function<void()> &fn)
{
  char tmpl[] = "/tmp/quz_capture_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return {};
  std::vector<std::string> out = captured(std::string(tmpl), fn);
  std::filesystem::remove_all(tmpl);
  return out;
}

std::string logs_in(const std::string &logdir)
{
  std::string all;
  // The iteration order is unspecified, so do not rely on which file's text comes first.
  for (const auto &entry : std::filesystem::recursive_directory_iterator(logdir)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

} // namespace quztest
