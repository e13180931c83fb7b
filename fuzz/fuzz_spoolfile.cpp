/*
 * fuzz_spoolfile.cpp - the files of the legacy spool from arbitrary bytes:
 * the text queue-file parser, and every line through the "key: value"
 * field readers of the other spool files.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "../message/queuefile.h"
#include "queuetype.h"
#include "spool.h"
#include "xlog.h"
#include "yrp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    xloglevel = -1; // the readers log what they skip
    yrp_init_options();
    return true;
  }();
  (void)ready;

  const char *text = reinterpret_cast<const char *>(data);
  queuefile_parsed_t parsed;
  queuefile_parse(text, size, &parsed);
  for (QE *qe : parsed.entries)
    qe_free2(qe, 0);

  vbuf_t value;
  vbuf_init0(&value);
  std::string all(text, size);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos)
      end = all.size();
    std::string line = all.substr(pos, end - pos);
    for (const char *key : {"sourceaddr", "expire", "id", "x", ""}) {
      int i = 0;
      int64_t i64 = 0;
      time_t t = 0;
      persist_parsestring(line.c_str(), key, &value);
      persist_parseint(line.c_str(), key, &i);
      persist_parseint64(line.c_str(), key, &i64);
      persist_parsetime(line.c_str(), key, &t);
    }
    pos = end + 1;
  }
  vbuf_freeptr(&value);
  return 0;
}
