// The configuration model: server.cfg grammar, sections, typed values,
// environment overrides, INHERIT chains, the getters and the line reader.
#include <gtest/gtest.h>

#include "child_run.h"
#include "dynconf3.h"
#include "url.h"
#include "xlog.h"
#include "xtime.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr) << path;
  fputs(text.c_str(), fp);
  fclose(fp);
  chmod(path.c_str(), mode);
}

// In a child process: log lines (at every level up to `level`) go to
// standard output, where run_in_child collects them.
void log_to_stdout(const std::string &dir, int level)
{
  setenv("QUZLOGDIR", dir.c_str(), 1);
  logserver_alloc();
  logstdout = 1;
  xloglevel = level;
  dup2(STDOUT_FILENO, STDERR_FILENO);
}

std::string str(vbuf_t *v)
{
  return v == nullptr ? std::string("<null>") : std::string(vbuf_tostring(v), vbuf_length(v));
}

// A temporary install directory with its own server.cfg and environment.
class Config : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/quz-dynconf3-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    saved_quzdir_ = quzdir;
    quzdir = xstrdup(dir_.c_str());
    write_file(dir_ + "/routes.txt", "x\n");
    write_file(dir_ + "/helper.sh", "#!/bin/sh\n", 0755);
    write_file(dir_ + "/plain.sh", "#!/bin/sh\n", 0644);
    dynconf3_init();
  }

  void TearDown() override
  {
    dynconf3_destroy();
    kjo_free(quzdir);
    quzdir = saved_quzdir_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  // Builds an object from the file text and environment entries; NULL when
  // the configuration is refused.
  dynconf3_t *build(const std::string &cfg, std::vector<std::string> env = {})
  {
    write_file(dir_ + "/server.cfg", cfg);
    env_store_ = env;
    env_ptrs_.clear();
    for (std::string &e : env_store_)
      env_ptrs_.push_back(e.data());
    env_ptrs_.push_back(nullptr);
    dynconf3_set_environment(env_ptrs_.data());
    return dynconf3_new();
  }

  std::string dir_;
  char *saved_quzdir_ = nullptr;
  std::vector<std::string> env_store_;
  std::vector<char *> env_ptrs_;
};

std::string general_string(dynconf3_t *conf, conf_name_t name)
{
  vbuf_t *v = nullptr;
  dynconf3_get_string_value(conf, name, &v);
  std::string s = str(v);
  vbuf_destroy(v);
  return s;
}

std::string section_string(conf_section_t *s, conf_name_t name)
{
  vbuf_t *v = nullptr;
  dynconf3_section_get_string_value(s, name, &v);
  std::string r = str(v);
  vbuf_destroy(v);
  return r;
}

std::vector<std::string> strings_of(dynconf3_t *conf, conf_section_t *section, conf_name_t name)
{
  pbuf_t *list = pbuf_create(4, 0, [](void *p) { vbuf_destroy(static_cast<vbuf_t *>(p)); });
  if (section != nullptr)
    dynconf3_section_append_pbuf(section, name, CONF_TYPE_STRING, list);
  else
    dynconf3_append_pbuf(conf, name, CONF_TYPE_STRING, list);
  std::vector<std::string> out;
  for (int i = 0; i < pbuf_size(list); i++)
    out.push_back(str(static_cast<vbuf_t *>(pbuf_getat(list, i))));
  pbuf_free(list);
  return out;
}

conf_section_t *connector(dynconf3_t *conf, const char *name)
{
  return dynconf3_find_section(conf, CONF_SECTION_CONNECTOR, name);
}

// ---- the table of server.cfg cases -------------------------------------------

struct CfgCase {
  const char *what;
  std::string cfg;
  std::vector<std::string> env;
  bool ok;
  std::function<void(dynconf3_t *)> check;
};

TEST_F(Config, Cases)
{
  const CfgCase cases[] = {
      {"comments, blank lines and values",
       "# a comment\n\nNODEID=3\nMERGE_EXPIRES=20   # trailing comment\nSERVERNAME=a#b\n",
       {},
       true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NODEID, -1), 3);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_MERGE_EXPIRES, -1), 20);
         EXPECT_EQ(general_string(c, CONF_SERVERNAME), "a#b");
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_EXPIRE_INTERVAL, 42), 42);
       }},
      {"a blank before # starts a comment; the value ends before it",
       "SERVERNAME=a b  # c # d\n", {}, true,
       [](dynconf3_t *c) { EXPECT_EQ(general_string(c, CONF_SERVERNAME), "a b  # c"); }},
      {"spaces after = are part of the value", "SERVERNAME= x=y\n", {}, true,
       [](dynconf3_t *c) { EXPECT_EQ(general_string(c, CONF_SERVERNAME), " x=y"); }},
      {"blank before = makes an unknown keyword", "NODEID =3\n", {}, false, nullptr},
      {"indented keyword is unknown", "  NODEID=3\n", {}, false, nullptr},
      {"indented comment is unknown", "NODEID=3\n   # note\n", {}, false, nullptr},
      {"a line beginning with = is ignored", "=whatever\nNODEID=1\n", {}, true, nullptr},
      {"empty values by type", "NODEID=\nNOEXPIRE=\nSERVERNAME=\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NODEID, -1), 0);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NOEXPIRE, -1), 1);
         vbuf_t *v = nullptr;
         dynconf3_get_string_value(c, CONF_SERVERNAME, &v);
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(vbuf_length(v), 0);
         vbuf_destroy(v);
       }},
      {"booleans", "NOEXPIRE\nNOFLUSH=0\nUUID=no\nDEBUG # alone with a comment\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NOEXPIRE, -1), 1);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NOFLUSH, -1), 0);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_UUID, -1), 1);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_DEBUG, -1), 1);
       }},
      {"an integer keyword without value is refused", "NODEID\n", {}, false, nullptr},
      {"an optional string keyword may stand alone",
       "CONNECTOR c <\nPASSWORD\nPROTOCOL=SMPP\n>\n", {}, true,
       [](dynconf3_t *c) {
         int found = 0;
         vbuf_t *v = nullptr;
         dynconf3_section_get_string_value_or_empty(connector(c, "c"), CONF_CONNECTOR_PASSWORD, &v, &found);
         EXPECT_EQ(found, 1);
         EXPECT_EQ(str(v), "");
         vbuf_destroy(v);
       }},
      {"two blocks of one section fill one section",
       "CONNECTOR smpp1 <\nINSTANCES=2\n>\nCONNECTOR smpp1 < # again\nTHROUGHPUT=5\n> # done\n", {}, true,
       [](dynconf3_t *c) {
         conf_section_t *s = connector(c, "smpp1");
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_INSTANCES, 0), 2);
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_THROUGHPUT, 0), 5);
         EXPECT_EQ(connector(c, "smpp2"), nullptr);
       }},
      {"repeated keys and _N keys accumulate in order",
       "IP_ALLOW=a\nIP_ALLOW_1=b\nIP_ALLOW_0x2=c\nIP_ALLOW_=d\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(general_string(c, CONF_IP_ALLOW), "a");
         EXPECT_EQ(strings_of(c, nullptr, CONF_IP_ALLOW), (std::vector<std::string>{"a", "b", "c", "d"}));
       }},
      {"_ and letters is not a key", "IP_ALLOW_x=a\n", {}, false, nullptr},
      {"aliases add to one key, the first given wins",
       "CONNECTOR c <\nPDULOG=0\nLOGPDU=1\nDCS_FOR_GSM7=4\n>\n", {}, true,
       [](dynconf3_t *c) {
         conf_section_t *s = connector(c, "c");
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_PDULOG, -1), 0);
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_DCS_FOR_IA5, -1), 4);
       }},
      {"a general keyword inside a connector section", "CONNECTOR c <\nNODEID=1\n>\n", {}, false, nullptr},
      {"THREADED is a pool keyword, not a connector one", "CONNECTOR c <\nTHREADED\n>\n", {}, false, nullptr},
      {"THREADED in a pool", "SATPOOL p <\nADDRESSRANGE=100-199\nTHREADED\n>\n", {}, true,
       [](dynconf3_t *c) {
         conf_section_t *s = dynconf3_find_section(c, CONF_SECTION_SATPOOL, "p");
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_SAT_THREADED, 0), 1);
       }},
      {"missing mandatory key", "SATPOOL p <\nRANDOM\n>\n", {}, false, nullptr},
      {"missing mandatory key of a service", "SERVICE s <\nINSTANCES=1\n>\n", {}, false, nullptr},
      {"unknown section type", "FOO x <\n>\n", {}, false, nullptr},
      {"lower-case section type", "connector x <\n>\n", {}, false, nullptr},
      {"no longer used keyword is accepted and ignored", "NOTIMESERVER=1\nCONNECTOR c <\nPREFIX=4\n>\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NOTIMESERVER, -1), -1);
         vbuf_t *v = nullptr;
         int found = 1;
         dynconf3_section_get_string_value_or_empty(connector(c, "c"), CONF_CONNECTOR_PREFIX, &v, &found);
         EXPECT_EQ(found, 0);
         EXPECT_EQ(v, nullptr);
       }},
      {"unknown general keyword", "NOSUCHKEY=1\n", {}, false, nullptr},
      {"integer with trailing text", "NODEID=12abc\n", {}, false, nullptr},
      {"integer at the 64-bit limit", "TIME_OFFSET=9223372036854775807\n", {}, false, nullptr},
      {"negative non-negative integer", "NODEID=-1\n", {}, false, nullptr},
      {"zero non-zero integer", "SHMKEY=0\n", {}, false, nullptr},
      {"TON above 255", "CONNECTOR c <\nDEFAULT_DESTADDRTON=256\n>\n", {}, false, nullptr},
      {"integer forms", "TIME_OFFSET=-0x10\nSHMKEY=010\nCONNECTOR c <\nFORCE_SOURCEADDRNPI=255\n>\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_TIME_OFFSET, 0), -16);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_SHMKEY, 0), 8);
         EXPECT_EQ(dynconf3_section_get_long_value(connector(c, "c"), CONF_CONNECTOR_FORCE_SOURCEADDRNPI, 0), 255);
       }},
      {"float", "DLR_DELAY=1.5\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_DOUBLE_EQ(dynconf3_get_float_value(c, CONF_DLR_DELAY, 0), 1.5);
         EXPECT_EQ(general_string(c, CONF_DLR_DELAY), "1.5");
       }},
      {"float out of range", "DLR_DELAY=1e999\n", {}, false, nullptr},
      {"TLS version", "SSL_MIN_PROTO=TLS1_2\n", {}, true,
       [](dynconf3_t *c) { EXPECT_EQ(dynconf3_get_long_value(c, CONF_SSL_MIN_PROTO, 0), 0x303); }},
      {"unknown TLS version", "SSL_MIN_PROTO=TLS9\n", {}, false, nullptr},
      {"status names, and an unknown one stored as UNKNOWN",
       "DLR_EXPIRES_STATUS=bogus\nCONNECTOR c <\nDLR_EXPIRES_STATUS=delivered\n>\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_DLR_EXPIRES_STATUS, 0), 11);
         EXPECT_EQ(dynconf3_section_get_long_value(connector(c, "c"), CONF_CONNECTOR_DLR_EXPIRES_STATUS, 0), 1);
       }},
      {"character codes, an unknown one stored as 0",
       "DEFAULT_CHARCODE_TEXT=utf-8\nCONNECTOR c <\nFORCE_CHARCODE=NUMERIC\n>\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_DEFAULT_CHARCODE_TEXT, -1), 32);
         EXPECT_EQ(dynconf3_section_get_long_value(connector(c, "c"), CONF_CONNECTOR_FORCE_CHARCODE, -1), 0);
       }},
      {"log levels", "LOGLEVEL=DEBUG\nDLR_LOGLEVEL=ERROR\n", {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_LOGLEVEL, -1), 5);
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_DLR_LOGLEVEL, -1), 2);
       }},
      // An unknown name would quietly mean WARNING.
      {"an unknown log level", "DLR_LOGLEVEL=noise\n", {}, false, nullptr},
      {"a log level in lower case", "LOGLEVEL=debug\n", {}, false, nullptr},
      {"ports at the ends of the range", "DB a <\nTYPE=MYSQL\nPORT=65535\n>\nORVANE_ME=127.0.0.1:0\n", {}, true, nullptr},
      {"a port above 65535", "DB a <\nTYPE=MYSQL\nPORT=65536\n>\n", {}, false, nullptr},
      {"a negative port", "DB a <\nTYPE=MYSQL\nPORT=-1\n>\n", {}, false, nullptr},
      {"an address with a port above 65535", "ORVANE_ME=127.0.0.1:99999\n", {}, false, nullptr},
      // Without its ">" a section would take the keys after it.
      {"a section not closed at the end", "CONNECTOR c <\nINSTANCES=1\n", {}, false, nullptr},
      {"a section begun inside another", "CONNECTOR c <\nCONNECTOR d <\n>\n", {}, false, nullptr},
      {"an environment section needs no >", "NODEID=1\n", {"QUZ_CONNECTOR_e__INSTANCES=3"}, true,
       [](dynconf3_t *c) { EXPECT_EQ(dynconf3_section_get_long_value(connector(c, "e"), CONF_CONNECTOR_INSTANCES, 0), 3); }},
      {"ports by number and by service name", "DB a <\nTYPE=MYSQL\nPORT=smtp\n>\nDB b <\nTYPE=MYSQL\nPORT=0x10\n>\n",
       {}, true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(c, CONF_SECTION_DB, "a"), CONF_DB_PORT, 0), 25);
         EXPECT_EQ(dynconf3_section_get_long_value(dynconf3_find_section(c, CONF_SECTION_DB, "b"), CONF_DB_PORT, 0), 16);
       }},
      {"unknown port name", "DB a <\nTYPE=MYSQL\nPORT=nosuchservice\n>\n", {}, false, nullptr},
      {"file names relative to the install directory", "ROUTING=routes.txt//\nPERL_SERVER=helper.sh\n", {}, true,
       nullptr},
      {"file that cannot be opened", "ROUTING=nosuch.txt\n", {}, false, nullptr},
      {"executable without the execute bit", "PERL_SERVER=plain.sh\n", {}, false, nullptr},
      {"addresses, an invalid one stored without address",
       "ORVANE_ME=127.0.0.1:7000\nORVANE_PEER=[::1]x\n", {}, true,
       [](dynconf3_t *c) {
         refcounter_t *rc = dynconf3_get_url_value(c, CONF_ORVANE_ME);
         ASSERT_NE(rc, nullptr);
         void *p = nullptr;
         refobj_t *obj = refcounter_get(rc, &p);
         ASSERT_NE(obj, nullptr);
         EXPECT_EQ(str(&static_cast<url_t *>(p)->host), "127.0.0.1");
         EXPECT_EQ(str(&static_cast<url_t *>(p)->port), "7000");
         refobj_release(obj);
         EXPECT_EQ(dynconf3_get_url_value(c, CONF_ORVANE_PEER), nullptr);
         EXPECT_EQ(general_string(c, CONF_ORVANE_PEER), "[::1]x");
       }},
      {"environment overrides the file", "NODEID=3\nIP_ALLOW=file\nCONNECTOR my-conn <\nINSTANCES=2\nTHROUGHPUT=9\n>\n",
       {"QUZ_NODEID=7", "QUZ_IP_ALLOW_1=e1", "QUZ_IP_ALLOW_2=e2", "QUZ_CONNECTOR_my_DASH_conn__INSTANCES=4",
        "QUZ_CONNECTOR_fromenv__PROTOCOL=SMPP", "QUZDIR=/elsewhere", "QUZ_NOSUCHKEY=1", "QUZ_SHMKEY=0",
        "QUZ_FOO_bar__X=1", "PATH=/bin"},
       true,
       [](dynconf3_t *c) {
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_NODEID, -1), 7);
         EXPECT_EQ(strings_of(c, nullptr, CONF_IP_ALLOW), (std::vector<std::string>{"e1", "e2"}));
         EXPECT_EQ(dynconf3_get_long_value(c, CONF_SHMKEY, -5), -5);
         conf_section_t *s = connector(c, "my-conn");
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_INSTANCES, 0), 4);
         EXPECT_EQ(dynconf3_section_get_long_value(s, CONF_CONNECTOR_THROUGHPUT, 0), 9);
         EXPECT_EQ(section_string(connector(c, "fromenv"), CONF_CONNECTOR_PROTOCOL), "SMPP");
       }},
      {"a bad environment value never fails the object", "NODEID=3\n", {"QUZ_NODEID=abc"}, true,
       [](dynconf3_t *c) { EXPECT_EQ(dynconf3_get_long_value(c, CONF_NODEID, -1), 3); }},
      {"INHERIT chains", "CONNECTOR base <\nINSTANCES=3\nACCESS=b\n>\nCONNECTOR mid <\nINHERIT=base\nACCESS=m\n>\n"
                         "CONNECTOR leaf <\nINHERIT=mid\nACCESS=l\n>\nCONNECTOR orphan <\nINHERIT=nosuch\n>\n",
       {}, true,
       [](dynconf3_t *c) {
         conf_section_t *leaf = connector(c, "leaf");
         EXPECT_EQ(dynconf3_section_get_long_value(leaf, CONF_CONNECTOR_INSTANCES, 0), 3);
         EXPECT_EQ(dynconf3_section_get_long_value_without_inheritance(leaf, CONF_CONNECTOR_INSTANCES, 0), 0);
         EXPECT_EQ(section_string(leaf, CONF_CONNECTOR_ACCESS), "l");
         EXPECT_EQ(strings_of(c, leaf, CONF_CONNECTOR_ACCESS), (std::vector<std::string>{"b", "m", "l"}));
         EXPECT_EQ(dynconf3_section_get_long_value(connector(c, "orphan"), CONF_CONNECTOR_INSTANCES, 11), 11);
       }},
  };

  for (const CfgCase &c : cases) {
    SCOPED_TRACE(c.what);
    dynconf3_t *conf = build(c.cfg, c.env);
    EXPECT_EQ(conf != nullptr, c.ok);
    if (conf != nullptr && c.check)
      c.check(conf);
    dynconf3_discard(conf);
  }
}

TEST_F(Config, InheritLoopResolvesAndIsReportedOnce)
{
  dynconf3_t *conf = build("CONNECTOR a <\nINHERIT=b\nINSTANCES=1\n>\nCONNECTOR b <\nINHERIT=a\nTHROUGHPUT=7\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *a = connector(conf, "a");
  conf_section_t *b = connector(conf, "b");
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_THROUGHPUT, 0), 7);
    EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_INSTANCES, 0), 1);
    EXPECT_EQ(dynconf3_section_get_long_value(a, CONF_CONNECTOR_MAXTRIES, 5), 5);
    EXPECT_EQ(dynconf3_section_get_long_value(b, CONF_CONNECTOR_MAXTRIES, 5), 5);
  }
  // The walk from a meets a again; from b it meets b again: each loop point
  // is marked once, and the mark keeps it from being logged again.
  EXPECT_TRUE(a->flags & CONF_SECTION_LOOP_REPORTED);
  EXPECT_TRUE(b->flags & CONF_SECTION_LOOP_REPORTED);
  dynconf3_discard(conf);

  // Logged once per section, not on every lookup.
  ChildRun run = run_in_child([&] {
    log_to_stdout(dir_, 4);
    dynconf3_t *c2 = build("CONNECTOR a <\nINHERIT=a\n>\n");
    for (int i = 0; i < 5; i++)
      dynconf3_section_get_long_value(connector(c2, "a"), CONF_CONNECTOR_INSTANCES, 0);
    dynconf3_discard(c2);
  });
  size_t count = 0;
  for (size_t p = 0; (p = run.out.find("INHERIT loop detected for connector `a'", p)) != std::string::npos; p++)
    count++;
  EXPECT_EQ(count, 1u) << run.out;
}

// A refusal can name where a value was set: the file and line, or the
// environment; along the INHERIT chain, the section that holds it.
TEST_F(Config, ValuesRememberWhereTheyWereSet)
{
  dynconf3_t *conf = build("NODEID=1\nCONNECTOR base <\nPASSWORD=x\n>\nCONNECTOR c <\nINHERIT=base\n"
                           "INSTANCES=2\n>\n",
                           {"QUZ_CONNECTOR_c__THROUGHPUT=4"});
  ASSERT_NE(conf, nullptr);
  struct Case {
    const char *section;
    conf_name_t key;
    std::string origin;
  } const cases[] = {
      {"c", CONF_CONNECTOR_INSTANCES, "file " + dir_ + "/server.cfg, line 7, key INSTANCES"},
      {"c", CONF_CONNECTOR_PASSWORD, "file " + dir_ + "/server.cfg, line 3, key PASSWORD"},
      {"c", CONF_CONNECTOR_THROUGHPUT, "the environment, key THROUGHPUT"},
      {"c", CONF_CONNECTOR_MAXTRIES, ""},
  };
  for (const Case &c : cases) {
    vbuf_t where;
    vbuf_init0(&where);
    dynconf3_section_value_origin(connector(conf, c.section), c.key, &where);
    EXPECT_EQ(str(&where), c.origin);
    vbuf_freeptr(&where);
  }
  dynconf3_discard(conf);
}

TEST_F(Config, MissingFileFails)
{
  dynconf3_set_environment(nullptr);
  EXPECT_EQ(dynconf3_new(), nullptr);
}

TEST_F(Config, UnknownAndMissingKeysAreReported)
{
  ChildRun run = run_in_child([&] {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    log_to_stdout(dir_, 4);
    EXPECT_EQ(build("NOSUCHKEY=1\n"), nullptr);
    EXPECT_EQ(build("SATPOOL pool1 <\nRANDOM\n>\n"), nullptr);
    EXPECT_EQ(build("NODEID=x\n"), nullptr);
  });
  EXPECT_NE(run.out.find("unknown keyword `NOSUCHKEY'"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Parse failed on row 1 in file " + dir_ + "/server.cfg: `NOSUCHKEY=1'"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("section `pool1' is missing the mandatory option `ADDRESSRANGE'"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("option `NODEID' has invalid integer value `x'"), std::string::npos) << run.out;
  // The reason of a refused line goes to standard error too, ahead of the
  // reader's line with the file and row.
  size_t reason = run.out.find("\ndc3_add_value: unknown keyword `NOSUCHKEY'\n");
  EXPECT_NE(reason, std::string::npos) << run.out;
  EXPECT_LT(reason,
            run.out.find("\nconfig_reader_read: Parse failed on row 1 in file " + dir_ + "/server.cfg: `NOSUCHKEY=1'\n"))
      << run.out;
}

// A NUL byte inside a line never joins it to the next: the file is refused
// with the file and the row named, as any other line that cannot be read.
TEST_F(Config, ANulByteInALineRefusesTheFileNamingTheRow)
{
  ChildRun run = run_in_child([&] {
    log_to_stdout(dir_, 4);
    const char text[] = "NODEID=3\nLOGLEVEL=INFO\0\nCONNECTOR c <\nPROTOCOL=SMPP\n>\n";
    std::string cfg(text, sizeof text - 1);
    FILE *fp = fopen((dir_ + "/server.cfg").c_str(), "w");
    fwrite(cfg.data(), 1, cfg.size(), fp);
    fclose(fp);
    dynconf3_set_environment(nullptr);
    EXPECT_EQ(dynconf3_new(), nullptr);
  });
  EXPECT_NE(run.out.find("ERROR"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("NUL byte on row 2 in file " + dir_ + "/server.cfg"), std::string::npos) << run.out;
}

TEST_F(Config, SecretsAreNotLogged)
{
  ChildRun run = run_in_child([&] {
    log_to_stdout(dir_, 6);
    dynconf3_discard(build("SSL_PASSWORD=topsecret\nCONNECTOR c <\nPASSWORD=hunter2\nXAUTHPASSWORD=xyzzy\n>\n"
                           "DB d <\nADDRESS=mysql://dbuser:dbsecret@127.0.0.1:3306\n>\n"));
  });
  EXPECT_NE(run.out.find("set `SSL_PASSWORD' (key " + std::to_string(CONF_SSL_PASSWORD) + ") to `***'"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("to `mysql://dbuser:***@127.0.0.1:3306'"), std::string::npos) << run.out;
  // No line at any level shows a secret, the matcher's trace included.
  size_t start = 0;
  while (start < run.out.size()) {
    size_t end = run.out.find('\n', start);
    if (end == std::string::npos)
      end = run.out.size();
    std::string line = run.out.substr(start, end - start);
    start = end + 1;
    EXPECT_EQ(line.find("dbsecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("xyzzy"), std::string::npos) << line;
  }
}

// A file that another user owns cannot be opened with the no-access-time
// flag by a non-root process; it must still count as readable.
TEST_F(Config, FileOwnedByAnotherUserIsAccepted)
{
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to create a file owned by another user";
  write_file(dir_ + "/server.cfg", "ROUTING=routes.txt\nPERL_SERVER=helper.sh\n");
  chmod((dir_ + "/server.cfg").c_str(), 0644);
  ChildRun run = run_in_child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0)
      _exit(3);
    dynconf3_set_environment(nullptr);
    dynconf3_t *c = dynconf3_new();
    bool ok = c != nullptr;
    dynconf3_discard(c);
    _exit(ok ? 0 : 1);
  });
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.out;
}

TEST_F(Config, ObjectInUseAndGettersWithoutObject)
{
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 9), 9);
  EXPECT_DOUBLE_EQ(dynconf3_get_float_value(nullptr, CONF_DLR_DELAY, 2.5), 2.5);
  EXPECT_EQ(dynconf3_activated_at(), 0);

  dynconf3_t *first = build("NODEID=1\nSERVERNAME=one\n");
  ASSERT_NE(first, nullptr);
  dynconf3_use(first);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 9), 1);
  EXPECT_GT(dynconf3_activated_at(), 0);
  // The text getter given no object yields an empty text.
  EXPECT_EQ(general_string(nullptr, CONF_SERVERNAME), "");
  EXPECT_EQ(general_string(first, CONF_SERVERNAME), "one");

  // A refused new configuration leaves the one in use alone.
  EXPECT_EQ(build("NODEID=x\n"), nullptr);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 9), 1);

  dynconf3_t *second = build("NODEID=2\n");
  ASSERT_NE(second, nullptr);
  dynconf3_discard(first); // in use: not released here
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 9), 1);
  dynconf3_use(second); // releases the first
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 9), 2);
}

// Whether the object's memory is still allocated, and whether it is gone.
// Freed memory is poisoned by AddressSanitizer, so the lifetime can be
// watched directly in that build; elsewhere (ThreadSanitizer, plain
// builds) both answers are "can't tell" and only the use-after-free checks
// of the sanitizer build are left.
bool alive(const dynconf3_t *conf)
{
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(conf) == 0;
#else
  (void)conf;
  return true;
#endif
}

bool freed(const dynconf3_t *conf)
{
#if defined(__SANITIZE_ADDRESS__)
  return __asan_address_is_poisoned(conf) != 0;
#else
  (void)conf;
  return true;
#endif
}

TEST_F(Config, HeldConfigurationOutlivesTheSwapAndDiesAtItsLastRelease)
{
  dynconf3_t *first = build("NODEID=1\nSERVERNAME=one\nDOMAIN example.com <\nSESSIONS=3\n>\n");
  ASSERT_NE(first, nullptr);
  dynconf3_use(first);
  dynconf3_t *held = dynconf3_hold();
  ASSERT_EQ(held, first);
  conf_section_t *section = dynconf3_find_section(held, CONF_SECTION_DOMAIN, "example.com");
  ASSERT_NE(section, nullptr);

  dynconf3_t *second = build("NODEID=2\n");
  ASSERT_NE(second, nullptr);
  dynconf3_use(second);
  // The swap dropped the module's hold only: the object and its sections
  // are still there for the reader who holds it.
  EXPECT_TRUE(alive(first));
  EXPECT_EQ(dynconf3_get_long_value(held, CONF_NODEID, 9), 1);
  EXPECT_EQ(general_string(held, CONF_SERVERNAME), "one");
  EXPECT_EQ(dynconf3_section_get_long_value(section, CONF_DOMAIN_SESSIONS, 0), 3);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, 9), 2);
  dynconf3_release(held);
  EXPECT_TRUE(freed(first)) << "the last release frees it";

  // Two holds of the object in use: it outlives the module's state too,
  // until both are released.
  dynconf3_t *a = dynconf3_hold(), *b = dynconf3_hold();
  ASSERT_EQ(a, second);
  ASSERT_EQ(b, second);
  dynconf3_destroy();
  EXPECT_EQ(dynconf3_get_long_value(a, CONF_NODEID, 9), 2);
  dynconf3_release(a);
  EXPECT_TRUE(alive(second));
  dynconf3_release(b);
  EXPECT_TRUE(freed(second));
  EXPECT_EQ(dynconf3_hold(), nullptr) << "nothing in use after the module is gone";
  dynconf3_release(nullptr);
}

// Readers on other threads hold the object in use while the main thread
// keeps replacing it: every object they read is whole (a freed one would
// be a use-after-free in the sanitizer build), and each swapped-out object
// is freed by whoever lets go of it last.
TEST_F(Config, ReadersHoldWhileRefreshesSwapTheObject)
{
  dynconf3_t *conf = build("NODEID=1\nDOMAIN d <\nSESSIONS=1\n>\n");
  ASSERT_NE(conf, nullptr);
  dynconf3_use(conf);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; t++)
    readers.emplace_back([&] {
      while (!done.load()) {
        dynconf3_t *c = dynconf3_hold();
        long id = dynconf3_get_long_value(c, CONF_NODEID, -1);
        conf_section_t *d = dynconf3_find_section(c, CONF_SECTION_DOMAIN, "d");
        if (id < 1 || d == nullptr || dynconf3_section_get_long_value(d, CONF_DOMAIN_SESSIONS, -1) != id)
          bad++;
        dynconf3_release(c);
        reads++;
      }
    });
  for (int i = 2; i <= 30; i++) {
    std::string n = std::to_string(i);
    dynconf3_t *next = build("NODEID=" + n + "\nDOMAIN d <\nSESSIONS=" + n + "\n>\n");
    ASSERT_NE(next, nullptr);
    dynconf3_use(next);
  }
  // Let the readers see the last object as well.
  int seen = reads.load();
  while (reads.load() < seen + 100)
    std::this_thread::yield();
  done = true;
  for (auto &r : readers)
    r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(dynconf3_get_long_value(nullptr, CONF_NODEID, -1), 30);
}

TEST_F(Config, KeywordTable)
{
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DCS_FOR_IA5), "DCS_FOR_GSM7");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_DEFAULT_PROTOCOLID), "REPLACEPID");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_PDULOG), "PDULOG");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_PDULOGDB), "PDULOGDB");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_ZUO_SOCKET_DIRECTORY), "ZUO_SOCKET_DIR");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_GENERAL_CONNECTOR_LOGLEVEL), "CONNECTOR_LOGLEVEL");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_SAT_ADDRESSRANGE), "ADDRESSRANGE");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_HTTP_MAX_CONTENT_LENGTH), "HTTP_MAX_CONTENT_LENGTH");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_LOGINTIMEOUT), "LOGINTIMEOUT");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_HTTP_TRUSTED_PROXIES), "HTTP_TRUSTED_PROXIES");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_PASSWORD_PARAMETER), "PASSWORD_PARAMETER");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_WAP_MACKEY), "WAP_MACKEY");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_HTTP_DLRADDRESS_HOSTS), "HTTP_DLRADDRESS_HOSTS");
  EXPECT_STREQ(dynconf3_get_keyname(CONF_CONNECTOR_SMTP_AUTH_IN_CLEAR), "SMTP_AUTH_IN_CLEAR");
  EXPECT_EQ(dynconf3_get_keyname(CONF_DB_REPLICANAME), nullptr);
  EXPECT_EQ(dynconf3_get_keyname(CONF_DB_WRITE_CONCERN), nullptr);
  EXPECT_EQ(dynconf3_get_keyname(CONF_NO_NAME), nullptr);
  int named = 0;
  for (int id = 0; id < CONF_NAME_COUNT; id++)
    named += dynconf3_get_keyname((conf_name_t)id) != nullptr;
  EXPECT_EQ(named, 445);
}

TEST_F(Config, ForeachSectionAndValue)
{
  dynconf3_t *conf = build("NODEID=4\nCONNECTOR z <\nINSTANCES=1\nACCESS=a\nACCESS=b\n>\nCONNECTOR a <\n>\n"
                           "CONNECTOR m <\n>\n");
  ASSERT_NE(conf, nullptr);
  std::vector<std::string> names;
  dynconf3_foreach_section(
      conf, CONF_SECTION_CONNECTOR,
      [](const char *name, conf_section_t *, void *arg) { static_cast<std::vector<std::string> *>(arg)->push_back(name); },
      &names);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "m"}));

  std::vector<std::string> general;
  dynconf3_foreach_section(
      conf, CONF_SECTION_GENERAL,
      [](const char *name, conf_section_t *s, void *arg) {
        auto *out = static_cast<std::vector<std::string> *>(arg);
        out->push_back(name);
        out->push_back(std::to_string(dynconf3_section_get_long_value(s, CONF_NODEID, 0)));
      },
      &general);
  EXPECT_EQ(general, (std::vector<std::string>{"general", "4"}));

  std::vector<std::string> values;
  dynconf3_section_foreach_value(
      connector(conf, "z"),
      [](conf_value_t *v, conf_value_info_t *info) {
        auto *out = static_cast<std::vector<std::string> *>(info->arg);
        out->push_back(std::string(vbuf_tostring(&info->entry->name)) + "=" +
                       (v->string_value ? str(v->string_value) : std::to_string(v->long_value)));
      },
      &values);
  // In CONF id order (ACCESS before INSTANCES), values in set order.
  EXPECT_EQ(values, (std::vector<std::string>{"ACCESS=a", "ACCESS=b", "INSTANCES=1"}));

  dynconf3_use(conf);
  std::vector<int> types;
  dynconf3_foreach_section_type(
      [](const char *, conf_section_t *, void *arg) {
        auto *pass = static_cast<dynconf3_foreach_section_type_t *>(arg);
        static_cast<std::vector<int> *>(pass->arg)->push_back(pass->section_no);
      },
      &types);
  EXPECT_EQ(types, (std::vector<int>{0, 1, 1, 1}));
}

TEST_F(Config, StringValueOr)
{
  dynconf3_t *conf = build("CONNECTOR c <\nACCESS=x\nNOTE=\n>\n");
  ASSERT_NE(conf, nullptr);
  conf_section_t *s = connector(conf, "c");
  vbuf_t *def = vbuf_createbuf("dflt");
  vbuf_t *buf = nullptr;
  char *v = dynconf3_section_get_string_value_or(s, CONF_CONNECTOR_ACCESS, def, &buf);
  EXPECT_STREQ(v, "x");
  kjo_free(v);
  v = dynconf3_section_get_string_value_or(s, CONF_CONNECTOR_NOTE, def, &buf);
  EXPECT_STREQ(v, "dflt");
  kjo_free(v);
  vbuf_t *empty = vbuf_createbuf("");
  EXPECT_EQ(dynconf3_section_get_string_value_or(s, CONF_CONNECTOR_NOTE, empty, &buf), nullptr);
  vbuf_destroy(empty);
  vbuf_destroy(buf);
  vbuf_destroy(def);
  dynconf3_discard(conf);
}

TEST_F(Config, ParsefileAddsToAnObject)
{
  dynconf3_t *conf = build("NODEID=1\n");
  ASSERT_NE(conf, nullptr);
  write_file(dir_ + "/extra.cfg", "CONNECTOR x <\nINSTANCES=6\n>\nMERGE_EXPIRES=3\n");
  EXPECT_EQ(dynconf3_parsefile(conf, "extra.cfg", 0), 0);
  EXPECT_EQ(dynconf3_section_get_long_value(connector(conf, "x"), CONF_CONNECTOR_INSTANCES, 0), 6);
  EXPECT_EQ(dynconf3_get_long_value(conf, CONF_MERGE_EXPIRES, 0), 3);
  EXPECT_EQ(dynconf3_parsefile(conf, "nosuch.cfg", 1), 0);
  EXPECT_EQ(dynconf3_parsefile(conf, "nosuch.cfg", 0), -1);
  dynconf3_discard(conf);
}

// ---- the line-file reader ------------------------------------------------------

struct Rows {
  std::vector<std::pair<int, std::string>> rows;
  int fail_at = 0;
};

int collect_row(void *arg, vbuf_t *line, int row)
{
  auto *r = static_cast<Rows *>(arg);
  r->rows.emplace_back(row, str(line));
  return row == r->fail_at ? 5 : 0;
}

TEST_F(Config, LineReader)
{
  write_file(dir_ + "/list.txt", "first  \n\n  lead # a comment\n   # only a comment\nsecond # note\r\nthird\\#x\n" +
                                     std::string(5000, 'L') + "\nlast");
  Rows r;
  EXPECT_EQ(config_read_with_row("list.txt", &r, collect_row), 0);
  ASSERT_EQ(r.rows.size(), 6u);
  EXPECT_EQ(r.rows[0], std::make_pair(1, std::string("first")));
  EXPECT_EQ(r.rows[1], std::make_pair(3, std::string("  lead"))); // leading white space stays
  EXPECT_EQ(r.rows[2], std::make_pair(5, std::string("second")));
  EXPECT_EQ(r.rows[3], std::make_pair(6, std::string("third\\")));
  EXPECT_EQ(r.rows[4].second.size(), 5000u);
  EXPECT_EQ(r.rows[5], std::make_pair(8, std::string("last")));

  config_reader_t keep;
  config_reader_init_with_row(&keep, collect_row, CONFIG_READER_KEEP_COMMENTS);
  Rows k;
  EXPECT_EQ(config_reader_read(&keep, (dir_ + "/list.txt").c_str(), &k), 0);
  EXPECT_EQ(k.rows[2].second, "   # only a comment");

  Rows f;
  f.fail_at = 5;
  EXPECT_EQ(config_read_with_row("list.txt", &f, collect_row), 5);
  EXPECT_EQ(f.rows.size(), 3u);

  Rows m;
  EXPECT_EQ(config_read_with_row("missing.txt", &m, collect_row), -1);
  config_reader_t ok_missing;
  config_reader_init_with_row(&ok_missing, collect_row, CONFIG_READER_MISSING_OK);
  EXPECT_EQ(config_reader_read(&ok_missing, "missing.txt", &m), 0);
  EXPECT_EQ(config_reader_read(nullptr, "missing.txt", &m), 0);
}

} // namespace
