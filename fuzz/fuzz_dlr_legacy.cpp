/*
 * fuzz_dlr_legacy.cpp - the two legacy report files older installations
 * leave behind, from arbitrary bytes: the list file "dlrs.dat" of the
 * install directory and one per-record spool file. Every record read is
 * indexed and then removed again, so the index must stay sound.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "dlrtype.h"
#include "quzd.h"
#include "storedb.h"
#include "xlog.h"
#include "xtime.h"
#include "yrp.h"

namespace {

std::string dir;

void write_file(const std::string &path, const uint8_t *data, size_t size)
{
  FILE *fp = fopen(path.c_str(), "wb");
  if (fp == nullptr)
    abort();
  fwrite(data, 1, size, fp);
  fclose(fp);
}

// Takes every indexed record out again.
void empty_index(const char *id)
{
  dlr_t *d = dlr_extractbyid(id);
  if (d != nullptr) {
    dlr_remove(d);
    dlr_release(d);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    xloglevel = -1;
    yrp_init_options();
    char tmpl[] = "/tmp/quz_fuzz_dlr_XXXXXX";
    dir = mkdtemp(tmpl);
    quzdir = const_cast<char *>(dir.c_str());
    spooldir = const_cast<char *>(dir.c_str());
    persistdlrs = 0;
    dlr_db_setbackend(BACKEND_TC);
    return dlr_init() == 0;
  }();
  if (!ready)
    abort();

  // The per-record file: its fields go into one record named by the file.
  std::string path = dir + "/dlr-fuzz.1";
  write_file(path, data, size);
  dlr_fileinfo_t info = {nullptr, const_cast<char *>(path.c_str())};
  dlr_t *d = dlr_do_load(&info);
  if (d == nullptr)
    abort();
  empty_index("fuzz");
  unlink(path.c_str());

  // The list file: records of '!' lines; each one read is indexed.
  write_file(dir + "/dlrs.dat", data, size);
  dlrs_load();
  if (access((dir + "/dlrs.dat").c_str(), F_OK) == 0)
    abort(); // the list file is always deleted after reading
  std::string text(reinterpret_cast<const char *>(data), size);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    if (text[pos] == '!')
      empty_index(text.substr(pos + 1, end - pos - 1).c_str());
    pos = end + 1;
  }
  return 0;
}
