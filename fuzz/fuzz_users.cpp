// Users files: any file loads or is refused without harm, every user read
// has a name and a password, and logins against the loaded set (with the
// words of the file as names and passwords) keep the session counts and
// the lock-out consistent.
#include "fuzz_support.h"

#include "accessuser.h"
#include "connector.h"

#include <fstream>
#include <unistd.h>

namespace {
std::string dir;

struct Check {
  int users = 0;
};

void check_user(void *value, void *arg)
{
  auto *au = static_cast<accessuser_t *>(value);
  FUZZ_CHECK(au->user != nullptr && au->password != nullptr);
  FUZZ_CHECK(au->sessions == 0);
  FUZZ_CHECK(au->valid_source_addresses != nullptr);
  static_cast<Check *>(arg)->users++;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
  char tmpl[] = "/tmp/quz_fuzz_users_XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    abort();
  dir = tmpl;
  atexit([] {
    unlink((dir + "/users").c_str());
    rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  quzfuzz::start_engine();
  std::string file = quzfuzz::text(data, size);
  std::string path = dir + "/users";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
  connector_t *c = connector_create("fuzz");
  accessuser_load(c, path.c_str());
  FUZZ_CHECK(c->auh != nullptr);
  Check check;
  tree_foreach(c->auh->accessusers, check_user, &check);
  // A login with the first two words of the file, then a logout: nothing
  // may stay counted.
  size_t a = file.find_first_of(" \t");
  std::string user = file.substr(0, a == std::string::npos ? file.size() : a);
  std::string rest = a == std::string::npos ? "" : file.substr(a + 1);
  std::string password = rest.substr(0, rest.find_first_of(" \t\n"));
  connectorchild_t *cc = connectorchild_create(c, 0);
  cc->remoteip = xstrdup("10.0.0.1");
  int rc = accessuser_login(cc, user.c_str(), password.c_str());
  FUZZ_CHECK(rc == 0 || rc == 3 || rc == 10);
  FUZZ_CHECK((rc == 0) == (cc->au != nullptr) || user.empty());
  connector_logout(cc);
  tree_foreach(c->auh->accessusers, check_user, &check);
  connectorchild_destroy(cc);
  connector_free(c);
  return 0;
}
