// Routing files and condition lines: any file loads (bad lines skipped)
// and any condition line parses or is refused without harm; a message
// routed by what loaded gets one of the configured outs or none.
#include "fuzz_support.h"

#include "connector_record.h"
#include "connector.h"
#include "filterlist.h"
#include "routing.h"

#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {
std::string dir;
connector_t outs[2];
char names[2][4] = {"A", "B"};

connector_t *f_getbyname(const char *name)
{
  for (auto &c : outs)
    if (strcmp(c.name, name) == 0)
      return &c;
  return nullptr;
}
const char *f_getname(const connector_t *c)
{
  return c->name;
}
const routing_calls_t kCalls = {f_getbyname, f_getname, nullptr, nullptr, nullptr,
                                nullptr,     nullptr,   nullptr, nullptr, nullptr};
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  char tmpl[] = "/tmp/quz_fuzz_routing_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  dir = tmpl;
  yrp_init_options();
  for (int i = 0; i < 2; i++)
    outs[i].name = names[i];
  routing_set_calls(&kCalls);
  routelist_init(0);
  atexit([] {
    unlink((dir + "/r.txt").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  std::string all(reinterpret_cast<const char *>(data), size);
  size_t split = all.find("\n\n\n");
  std::string file = split == std::string::npos ? all : all.substr(0, split);
  std::string cond = split == std::string::npos ? "DESTADDR^4" : all.substr(split + 3);
  cond = cond.substr(0, cond.find('\0'));
  // A "@" line names a prefix file to read; a device such as /dev/zero
  // would never end, and other files say nothing about the parser.
  if (file.find('@') != std::string::npos)
    return 0;
  std::string path = dir + "/r.txt";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  routelist_t *list = routelist_load(nullptr, path.c_str());
  routelist_loadall();
  QE *qe = qe_create();
  qe_option_add(qe, YRP_KEY_SOURCEADDR, "123");
  qe_option_add(qe, YRP_KEY_DESTADDR, "4670");
  qe_option_add(qe, YRP_KEY_KEYWORD, "HELP");
  connector_t *c = routelist_route(nullptr, list, qe, nullptr);
  FUZZ_CHECK(c == nullptr || c == &outs[0] || c == &outs[1]);
  pbuf_t *conds = conditions_parse(cond.c_str());
  if (conds != nullptr) {
    int m = conditions_match(conds, qe);
    FUZZ_CHECK(m == 0 || m == 1);
    pbuf_free(conds);
  }
  qe_free(qe);
  routelist_load(list, nullptr); // clears it for the next input
  return 0;
}
