// The configuration file as an operator (or a damaged disk) may leave it:
// every text either gives a configuration or is refused.
#include "fuzz_support.h"

#include "dynconf3.h"
#include "xtime.h"

#include <unistd.h>

namespace {

std::string dir;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  char tmpl[] = "/tmp/quz_fuzz_config_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  dir = tmpl;
  quzdir = xstrdup(tmpl);
  static char *no_environment[] = {nullptr};
  dynconf3_init();
  dynconf3_set_environment(no_environment);
  atexit([] {
    unlink((dir + "/server.cfg").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::string path = dir + "/server.cfg";
  FILE *fp = fopen(path.c_str(), "w");
  FUZZ_CHECK(fp != nullptr);
  if (size > 0)
    FUZZ_CHECK(fwrite(data, 1, size, fp) == size);
  fclose(fp);
  dynconf3_t *conf = dynconf3_new();
  if (conf != nullptr) {
    // Reading values back walks everything the parser filed.
    vbuf_t *v = nullptr;
    dynconf3_get_string_value(conf, CONF_NODEID, &v);
    vbuf_destroy(v);
    dynconf3_discard(conf);
  }
  return 0;
}
