// Intake of submitted jobs: result codes, the options a session may set,
// bodies in hex and with user data headers, addresses with their types,
// injected delivery reports (retried once, restricted to the injecting
// user) and MMS submissions. The engine, the credit check, the report
// matcher and the MMS codec are stood in for by a table of fakes, which
// records what the intake hands them.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "conn_fixture.h"
#include "intake.h"
#include "intake_calls.h"
#include "queuetype.h"
#include "seqno.h"
#include "xstring.h"
#include "xtime.h"

namespace {

std::string text_of(const QE *qe, int key)
{
  int len = 0;
  const char *t = qe_option_get2(qe, key, &len);
  return t != nullptr ? std::string(t, (size_t)len) : "<none>";
}

// The text of an option, or the number of an integer one.
std::string value_of(const QE *qe, int key)
{
  std::string t = text_of(qe, key);
  // Relies on an integer option having no text. INT_MIN then stands for "absent", which leaves -1
  // free as a real value: the "SINGLESHOT off" case expects "-1".
  if (t != "<none>")
    return t;
  int v = qe_option_getint(qe, key, INT_MIN);
  return v != INT_MIN ? std::to_string(v) : "<none>";
}

// Reads by length and not up to a terminator; a buffer that was never filled has a null pointer
// and gives an empty string.
std::string str(const vbuf_t *v) { return v->ptr != nullptr ? std::string(v->ptr, v->len) : ""; }

// What an injected report looked like when it reached the matcher.
struct SeenReport {
  // These are copies, because f_extract_and_send frees the report and its buffers before the test
  // can look at them.
  std::string source, dest, keyword, err, injected_by;
  int status, bufferedstatus, network_error, injected;
};

// The defaults let a job through: every result code is 0 and the MMS decodes. A test sets only the
// answer it is about, then submits, then reads the records.
struct Fake {
  // Answers.
  int credit_rc = 0;
  // Permission bits the session holds; none by default.
  int perm_mask = 0;
  int setaddr_rc = 0;
  int forced = 0;
  int plugin_rc = 0;
  int handle_rc = 0;
  std::vector<int> extract_results; // one per call, 0 when run out
  bool mms_ok = true;
  // When set, the decoded record is also hung on the entry, which moves the duty to release it
  // from the intake to whoever disposes of the entry.
  bool mms_tie = false;
  // INT_MIN makes the decoder leave the entry's VP alone.
  int mms_vp = INT_MIN;
  const char *mms_from = nullptr;
  int mms_submit_rc = 0;
  // Records.
  std::vector<std::string> calls;
  // The entry the engine accepted. The fixture owns it from then on and frees it in TearDown, so
  // tests may read it freely but must not free it.
  QE *received = nullptr;
  std::string source, dest;
  std::vector<SeenReport> reports;
  std::vector<int> pauses;
  std::vector<std::string> mms_to, mms_cc;
  std::string mms_sender;
  int mms_destroyed = 0;
};
// The fakes are plain functions in a table, so they reach the current test's answers and records
// through this pointer. It is valid only between SetUp and TearDown.
Fake *fake = nullptr;

int f_checkcredit(connectorchild_t *, int npdus, const char *)
{
  // The number of parts goes into the record, so a test that expects "credit 1" checks the count
  // as well as the call.
  fake->calls.push_back("credit " + std::to_string(npdus));
  return fake->credit_rc;
}

// As the engine does, the entry starts with the connector's default
// queue priority (7 here).
QE *f_createqe(connectorchild_t *)
{
  fake->calls.push_back("createqe");
  QE *qe = qe_create();
  // The 7 differs from both the 1 that the permission cases submit and the 3 expected for a value
  // that is no number, so each outcome can be told apart.
  qe_option_replaceint(qe, YRP_KEY_QPRIORITY, 7);
  return qe;
}

int f_parse_charcode(connector_t *, const char *, const char *text) { return charcode_parse(text); }

// All bits of the mask must be held, not just one. With perm_mask 0x400 a question for 0x800 gives
// 0, which is not 0x800, so it is denied; 0xfff grants both.
int f_havepermission(connectorchild_t *, int mask) { return (fake->perm_mask & mask) == mask; }

int f_setaddresses(connectorchild_t *, QE *qe, const char *source, const char *dest, int *forced)
{
  fake->calls.push_back("setaddresses");
  fake->source = source != nullptr ? source : "<null>";
  fake->dest = dest != nullptr ? dest : "<null>";
  // The entry gets its addresses only when they are accepted. A forced source replaces the
  // submitted one in the entry, while fake->source keeps what the intake passed in.
  if (fake->setaddr_rc == 0) {
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, fake->forced ? "FORCED" : source);
    qe_option_replace(qe, YRP_KEY_DESTADDR, dest);
  }
  *forced = fake->forced;
  return fake->setaddr_rc;
}

int f_plugin(connectorchild_t *, int call, QE *, pluginresponse_t **)
{
  // The call number is part of the record, so "plugin 1" also pins down which plugin call the
  // intake made.
  fake->calls.push_back("plugin " + std::to_string(call));
  return fake->plugin_rc;
}

void f_throttle(connectorchild_t *) { fake->calls.push_back("throttle"); }

int f_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
  fake->calls.push_back("handle");
  // The entry belongs to this function whatever the result: a refusal frees it here, so the intake
  // must not touch or free it after the call.
  if (fake->handle_rc != 0) {
    qe_free(qe);
    return fake->handle_rc;
  }
  fake->received = qe;
  // The id is optional for the caller and is filled in only on success, which is what lets
  // ResultCodes tell a queued job from a refused one.
  if (id != nullptr) {
    id->i = 4711;
    snprintf(id->s, sizeof id->s, "4711");
  }
  return 0;
}

dlrinfo_t *f_dlrinfo_create()
{
  auto *d = static_cast<dlrinfo_t *>(kjo_calloc(1, sizeof(dlrinfo_t)));
  // The -1 means "not given". The intake has to leave these fields alone when the list lacks the
  // option; UnmatchedReportIsTriedOnceMoreASecondLater checks that.
  d->bufferedstatus = d->network_error = d->npdus = -1;
  vbuf_init0(&d->keyword);
  vbuf_init0(&d->err);
  vbuf_init0(&d->injected_by);
  return d;
}

int f_extract_and_send(connectorchild_t *, const char *source, const char *dest, dlrinfo_t *d,
                       qeid_t *)
{
  fake->calls.push_back("extract");
  // The copy has to be made before the buffers below are released.
  fake->reports.push_back({source != nullptr ? source : "<null>", dest != nullptr ? dest : "<null>",
                           str(&d->keyword), str(&d->err), str(&d->injected_by), (int)d->status,
                           d->bufferedstatus, d->network_error, d->injected});
  // Takes over the report, matched or not, so a second try needs a newly built one.
  vbuf_freeptr(&d->keyword);
  vbuf_freeptr(&d->err);
  vbuf_freeptr(&d->injected_by);
  kjo_free(d);
  // The report was already added, so the first call has n = 1 and reads element 0. With
  // extract_results {1} the first call returns 1 and a second would return 0.
  size_t n = fake->reports.size();
  return n <= fake->extract_results.size() ? fake->extract_results[n - 1] : 0;
}

void free_name(void *p) { kjo_free(p); }

// Copies len characters and adds the terminator itself, so the text may be a part of a longer
// string. The copy belongs to the list and is released through free_name.
void f_mms_add_name(pbuf_t *list, const char *text, int len)
{
  char *s = static_cast<char *>(kjo_malloc((size_t)len + 1));
  memcpy(s, text, (size_t)len);
  s[len] = '\0';
  pbuf_append(list, s);
}

// Does nothing on null and counts only real records, so mms_destroyed equal to 1 shows that one
// record was released exactly once.
void f_mms_destroy(void *p)
{
  auto *m = static_cast<mms_t *>(p);
  if (m == nullptr)
    return;
  fake->mms_destroyed++;
  kjo_free(m->from);
  pbuf_destroy(&m->to);
  pbuf_destroy(&m->cc);
  pbuf_destroy(&m->bcc);
  kjo_free(m);
}

mms_t *f_mms_decode(QE *qe, const void *, int, int *status, vbuf_t *text)
{
  fake->calls.push_back("mms_decode");
  // A failed decode returns no record, so there is nothing for the intake to release but the entry
  // and the text.
  if (!fake->mms_ok) {
    *status = 0x81;
    vbuf_append(text, "unexpected end");
    return nullptr;
  }
  auto *m = static_cast<mms_t *>(kjo_calloc(1, sizeof(mms_t)));
  m->from = fake->mms_from != nullptr ? xstrdup(fake->mms_from) : nullptr;
  pbuf_init(&m->to, 4, 0, free_name);
  pbuf_init(&m->cc, 4, 0, free_name);
  pbuf_init(&m->bcc, 4, 0, free_name);
  // One recipient in each of these two lists lets a test see whether the intake replaced them or
  // left them as decoded.
  f_mms_add_name(&m->to, "old-to", 6);
  f_mms_add_name(&m->cc, "old-cc", 6);
  if (fake->mms_vp != INT_MIN)
    qe_option_replaceint(qe, YRP_KEY_VP, fake->mms_vp);
  // From here both the entry and the returned pointer lead to the same record. The intake must
  // notice this and leave the release to the entry's side.
  if (fake->mms_tie) {
    m->qe = qe;
    qe->mms = m;
  }
  return m;
}

// Takes over the entry, but not a record that is separate from it: that one stays with the intake,
// which releases it through f_mms_destroy.
int f_mms_submit(connectorchild_t *, QE *qe, mms_t *m, vbuf_t *sender)
{
  fake->calls.push_back("mms_submit");
  // The names are copied first, since a tied record is destroyed further down and its lists go
  // with it.
  for (int i = 0; i < pbuf_size(&m->to); i++)
    fake->mms_to.push_back(static_cast<const char *>(pbuf_getat(&m->to, i)));
  for (int i = 0; i < pbuf_size(&m->cc); i++)
    fake->mms_cc.push_back(static_cast<const char *>(pbuf_getat(&m->cc, i)));
  fake->mms_sender = str(sender);
  if (qe->mms != nullptr) { // the fake codec's record, which qe_free cannot release
    f_mms_destroy(qe->mms);
    // Cleared so that qe_free finds no record and cannot release it a second time.
    qe->mms = nullptr;
  }
  qe_free(qe);
  return fake->mms_submit_rc;
}

// Gives the length of the address without its type suffix: for "+4930123/TYPE=PLMN" the suffix
// starts at offset 8, so the length is 8. The text itself is not changed, so callers have to
// respect the length.
yrp_addrtype_t f_mms_getaddrtype(const char *address, int *len)
{
  const char *suffix = strstr(address, "/TYPE=PLMN");
  *len = suffix != nullptr ? (int)(suffix - address) : (int)strlen(address);
  return suffix != nullptr ? YRP_ADDRTYPE_PN : YRP_ADDRTYPE_NONE;
}

// Notes the wait instead of sleeping, which keeps the retry test fast and lets it check the exact
// time.
void f_pause(int ms) { fake->pauses.push_back(ms); }

// Filled by position, so the order must be that of the members of intake_calls_t.
const intake_calls_t kFakes = {
    f_checkcredit,    f_createqe,         f_parse_charcode, f_havepermission,
    f_setaddresses,   f_plugin,           f_throttle,       f_handle_received,
    f_dlrinfo_create, f_extract_and_send, f_mms_decode,     f_mms_submit,
    f_mms_getaddrtype, f_mms_add_name,    f_mms_destroy,    f_pause,
};

using Opts = std::vector<std::pair<int, std::string>>;

// Each test gets its own answers, connection and option list. SetUp installs the fakes before
// anything is submitted, and TearDown takes them out again before the fake pointer is cleared.
class Intake : public ::testing::Test {
protected:
  // The option table is shared by all tests of the suite, so it is set up once and not per test.
  static void SetUpTestSuite() { yrp_init_options(); }
  static void TearDownTestSuite() { yrp_options_shutdown(); }

  Fake f;
  TestConn t;
  yrp_oh_t oh;
  qeid_t id{};

  void SetUp() override
  {
    fake = &f;
    intake_set_calls(&kFakes);
    yrp_oh_init(&oh, 8);
    t.login();
  }
  void TearDown() override
  {
    intake_set_calls(nullptr);
    // Still null when the job was refused, was a report or went out as an MMS.
    qe_free(f.received);
    yrp_oh_destroy(&oh);
    fake = nullptr;
  }

  // Adds to the list that is already there, so a second job in the same test needs restart()
  // first. Values go in with their size, which allows octets that are not text.
  int submit(const Opts &opts, int hexmess = 0)
  {
    for (const auto &o : opts)
      yrp_option_add2(&oh, o.first, o.second.data(), (int)o.second.size());
    return job_to_queue(&t.cc, &oh, &id, hexmess);
  }

  // Starts over with fresh fakes and an empty list; the connector's
  // settings stay as the test made them.
  void restart()
  {
    // TearDown has to come first: it frees f.received, and assigning a new Fake would lose that
    // pointer. The id is not reset here, and ResultCodes makes use of that.
    TearDown();
    f = Fake();
    SetUp();
  }

  bool called(const std::string &what) const
  {
    for (const auto &c : f.calls)
      if (c == what)
        return true;
    return false;
  }
};

// ---- result codes --------------------------------------------------------------

TEST_F(Intake, ResultCodes)
{
  // Each case fails at one check. In "05000301" the first octet announces five octets of header
  // but only three follow, hence 15 and not 11; "0900" announces nine and has one. "414" has an
  // odd number of digits and so is no hex at all.
  struct Case {
    const char *what;
    Opts opts;
    int hexmess;
    int flags0;
    // A plain function pointer, so the lambdas in the table cannot capture; they get the Fake as
    // an argument.
    void (*setup)(Fake &);
    int expected;
  } cases[] = {
      {"accepted", {{YRP_KEY_MESSAGE, "hi"}}, 0, 0, nullptr, 0},
      {"credit refused", {{YRP_KEY_MESSAGE, "hi"}}, 0, 0, [](Fake &x) { x.credit_rc = 16; }, 16},
      {"not hex", {{YRP_KEY_MESSAGE, "4G"}}, 1, 0, nullptr, 11},
      {"odd hex", {{YRP_KEY_MESSAGE, "414"}}, 1, 0, nullptr, 11},
      {"header longer than the body", {{YRP_KEY_UDHI, "1"}, {YRP_KEY_MESSAGE, "05000301"}}, 1, 0,
       nullptr, 15},
      {"UDH option not hex", {{YRP_KEY_MESSAGE, "hi"}, {YRP_KEY_UDH, "ZZ"}}, 0, 0, nullptr, 11},
      {"UDH option does not parse", {{YRP_KEY_MESSAGE, "hi"}, {YRP_KEY_UDH, "0900"}}, 0, 0, nullptr,
       15},
      {"XSER_EXTRA not hex", {{YRP_KEY_MESSAGE, "hi"}, {YRP_KEY_XSER_EXTRA, "123"}}, 0, 0, nullptr,
       11},
      {"empty with REJECT_EMPTY", {{YRP_KEY_DESTADDR, "123"}}, 0, CONNF_REJECT_EMPTY, nullptr, 11},
      {"empty allowed", {{YRP_KEY_DESTADDR, "123"}}, 0, 0, nullptr, 0},
      {"address refused", {{YRP_KEY_MESSAGE, "hi"}}, 0, 0, [](Fake &x) { x.setaddr_rc = 9; }, 9},
      {"plugin failed", {{YRP_KEY_MESSAGE, "hi"}}, 0, 0, [](Fake &x) { x.plugin_rc = -1; }, 10},
      {"plugin refused", {{YRP_KEY_MESSAGE, "hi"}}, 0, 0, [](Fake &x) { x.plugin_rc = 12; }, 12},
      {"engine refused", {{YRP_KEY_MESSAGE, "hi"}}, 0, 0, [](Fake &x) { x.handle_rc = 17; }, 17},
      {"MMS does not decode", {{YRP_KEY_MSGTYPE, "7"}, {YRP_KEY_MESSAGE, "x"}}, 0, 0,
       [](Fake &x) { x.mms_ok = false; }, 11},
      {"MMS not submitted", {{YRP_KEY_MSGTYPE, "7"}, {YRP_KEY_MESSAGE, "x"}}, 0, 0,
       [](Fake &x) { x.mms_submit_rc = -1; }, 8},
  };
  for (const auto &c : cases) {
    restart();
    // Set for every case, even to 0, because restart() keeps the connector's flags from the case
    // before.
    t.c.flags = c.flags0;
    if (c.setup != nullptr)
      c.setup(f);
    EXPECT_EQ(submit(c.opts, c.hexmess), c.expected) << c.what;
    // An accepted case leaves 4711 in the id, and restart() does not clear it. The 0 expected of
    // the refused case after it therefore shows that the intake itself clears the id.
    if (c.expected == 0 && f.received != nullptr) {
      EXPECT_EQ(id.i, 4711) << c.what;
      EXPECT_STREQ(id.s, "4711") << c.what;
    } else {
      EXPECT_EQ(id.i, 0) << c.what; // cleared, nothing queued
    }
  }
}

TEST_F(Intake, CreditRefusalMakesNoEntry)
{
  f.credit_rc = 16;
  EXPECT_EQ(submit({{YRP_KEY_MESSAGE, "hi"}}), 16);
  // Comparing the whole list proves that "createqe" is missing, so a refused job has no entry that
  // would need freeing.
  EXPECT_EQ(f.calls, std::vector<std::string>({"credit 1"}));
}

TEST_F(Intake, ChecksRunInOrderAndThrottleComesLast)
{
  EXPECT_EQ(submit({{YRP_KEY_MESSAGE, "hi"}, {YRP_KEY_SOURCEADDR, "Shop"},
                    {YRP_KEY_DESTADDR, "4917012345"}}),
            0);
  // The full sequence is compared, so an added, dropped or moved call fails the test. Throttling
  // comes after every check that can refuse, so a job refused by one of them is not held up.
  EXPECT_EQ(f.calls, std::vector<std::string>({"credit 1", "createqe", "setaddresses", "plugin 1",
                                               "throttle", "handle"}));
  EXPECT_EQ(f.source, "Shop");
  EXPECT_EQ(f.dest, "4917012345");
  // The REJECT_EMPTY refusal comes before the plugins are asked.
  restart();
  // Set after restart(), though it would survive it; the list is empty now, so the job has no
  // body.
  t.c.flags = CONNF_REJECT_EMPTY;
  EXPECT_EQ(submit({}), 11);
  EXPECT_FALSE(called("plugin 1"));
}

// ---- options a session may set ---------------------------------------------------

TEST_F(Intake, PermissionFilterOnOptions)
{
  // The rows cross the two permission bits on purpose: QPRIORITY is tried with 0x400 and XUSERNAME
  // with 0x800, to show that holding one does not open the other.
  struct Case {
    const char *what;
    int key;
    std::string value;
    int flags0, flags1, perm, msgtype;
    // Differs from key where the intake translates an option: SINGLESHOT ends up as MESSAGEMODE,
    // DCS as ORIGINAL_DCS, and key 250 inside CUSTOM_OPTION.
    int read_key; // where the result is read
    // A custom option is stored as the length of its key name, the name and the value: 250 is
    // "0xfa", four characters, so key 250 with "v" gives octet 4, "0xfa", "v". The literal is
    // joined from two parts because "\x04" directly before "0" would be read as one longer hex
    // escape.
    std::string expected;
  } cases[] = {
      {"QPRIORITY without permission", YRP_KEY_QPRIORITY, "1", 0, 0, 0x400, 1, YRP_KEY_QPRIORITY, "7"},
      {"QPRIORITY with permission", YRP_KEY_QPRIORITY, "1", 0, 0, 0x800, 1, YRP_KEY_QPRIORITY, "1"},
      {"QPRIORITY not a number", YRP_KEY_QPRIORITY, "x", 0, 0, 0x800, 1, YRP_KEY_QPRIORITY, "3"},
      {"ROUTE without ALLOWROUTE", YRP_KEY_ROUTE, "other", 0, 0, 0, 1, YRP_KEY_ROUTE, "<none>"},
      {"ROUTE with ALLOWROUTE", YRP_KEY_ROUTE, "other", CONNF_ALLOWROUTE, 0, 0, 1, YRP_KEY_ROUTE, "other"},
      {"ROUTEDLR without ALLOWROUTE", YRP_KEY_ROUTEDLR, "back", 0, 0, 0x800, 1, YRP_KEY_ROUTEDLR, "<none>"},
      {"ROUTEDLR with ALLOWROUTE", YRP_KEY_ROUTEDLR, "back", CONNF_ALLOWROUTE, 0, 0, 1, YRP_KEY_ROUTEDLR, "back"},
      {"XUSERNAME refused", YRP_KEY_XUSERNAME, "bob", 0, 0, 0x800, 1, YRP_KEY_XUSERNAME, "<none>"},
      {"XUSERNAME with ALLOWROUTE", YRP_KEY_XUSERNAME, "bob", CONNF_ALLOWROUTE, 0, 0, 1, YRP_KEY_XUSERNAME, "bob"},
      {"XUSERNAME with permission", YRP_KEY_XUSERNAME, "bob", 0, 0, 0x400, 1, YRP_KEY_XUSERNAME, "bob"},
      {"USERNAME is the gateway's", YRP_KEY_USERNAME, "mallory", CONNF_ALLOWROUTE, 0, 0xfff, 1, YRP_KEY_USERNAME, "<none>"},
      {"CHARGE is the gateway's", YRP_KEY_CHARGE, "0", CONNF_ALLOWROUTE, 0, 0xfff, 1, YRP_KEY_CHARGE, "<none>"},
      {"REMOTEIP is the gateway's", YRP_KEY_REMOTEIP, "10.0.0.1", 0, 0, 0, 1, YRP_KEY_REMOTEIP, "<none>"},
      {"MESSAGEIDIN of a message", YRP_KEY_MESSAGEIDIN, "abc", 0, 0, 0, 1, YRP_KEY_MESSAGEIDIN, "<none>"},
      {"MESSAGEIDIN of a query", YRP_KEY_MESSAGEIDIN, "abc", 0, 0, 0, 13, YRP_KEY_MESSAGEIDIN, "abc"},
      {"an ordinary keyword", YRP_KEY_SUBJECT, "hello", 0, 0, 0, 1, YRP_KEY_SUBJECT, "hello"},
      {"custom key refused", 250, "v", 0, 0, 0, 1, YRP_KEY_CUSTOM_OPTION, "<none>"},
      {"custom key allowed", 250, "v", 0, CONNF2_ALLOW_CUSTOM_OPTIONS_IN, 0, 1, YRP_KEY_CUSTOM_OPTION,
       std::string("\x04") + "0xfav"},
      {"empty custom value", 250, "", 0, CONNF2_ALLOW_CUSTOM_OPTIONS_IN, 0, 1, YRP_KEY_CUSTOM_OPTION, "<none>"},
      {"SINGLESHOT", YRP_KEY_SINGLESHOT, "1", 0, 0, 0, 1, YRP_KEY_MESSAGEMODE, "2"},
      {"SINGLESHOT off", YRP_KEY_SINGLESHOT, "0", 0, 0, 0, 1, YRP_KEY_MESSAGEMODE, "-1"},
      {"DLR", YRP_KEY_DLR, "3", 0, 0, 0, 1, YRP_KEY_DLR, "3"},
      {"DCS", YRP_KEY_DCS, "8", 0, 0, 0, 1, YRP_KEY_ORIGINAL_DCS, "8"},
      {"XSER_EXTRA", YRP_KEY_XSER_EXTRA, "0A0B", 0, 0, 0, 1, YRP_KEY_XSER_EXTRA, "\x0A\x0B"},
      {"VP", YRP_KEY_VP, "600", 0, 0, 0, 1, YRP_KEY_VP, "600"},
  };
  for (const auto &c : cases) {
    restart();
    t.c.flags = c.flags0;
    t.c.flags2 = c.flags1;
    f.perm_mask = c.perm;
    Opts opts = {{YRP_KEY_MESSAGE, "hi"}, {c.key, c.value}};
    // In the table a msgtype of 1 means that no MSGTYPE is put in the list at all.
    if (c.msgtype != 1)
      opts.push_back({YRP_KEY_MSGTYPE, std::to_string(c.msgtype)});
    // An option the session may not set is dropped silently; the job as a whole is still accepted
    // with 0.
    ASSERT_EQ(submit(opts), 0) << c.what;
    ASSERT_NE(f.received, nullptr) << c.what;
    EXPECT_EQ(value_of(f.received, c.read_key), c.expected) << c.what;
  }
}

TEST_F(Intake, DeferredTimeIsRelative)
{
  // The clock may tick during the submission, so it is read on both sides. With before = 1000 and
  // after = 1001, both 1060 and 1061 are right.
  time_t before = xgetsecs2(__func__);
  ASSERT_EQ(submit({{YRP_KEY_MESSAGE, "hi"}, {YRP_KEY_DELTIME, "60"}}), 0);
  time_t after = xgetsecs2(__func__);
  int64_t deltime = qe_option_gettime(f.received, YRP_KEY_DELTIME, -1);
  EXPECT_GE(deltime, (int64_t)before + 60);
  EXPECT_LE(deltime, (int64_t)after + 60);
}

TEST_F(Intake, RepeatableOptionsAreAllKept)
{
  ASSERT_EQ(submit({{YRP_KEY_MESSAGE, "hi"},
                    {YRP_KEY_SMPPOPTION, "a"},
                    {YRP_KEY_SMPPOPTION, "b"},
                    {YRP_KEY_EXTRA_DESTADDR, "491"},
                    {YRP_KEY_EXTRA_DESTADDR, "492"}}),
            0);
  // The list only borrows the values from the entry, so it must not free them. It is emptied
  // between the two keys so that the second count starts at 0.
  pbuf_t *values = pbuf_create(4, 0, PBUF_NOFREE);
  yrp_option_getpbuf(&f.received->oh, YRP_KEY_SMPPOPTION, values);
  EXPECT_EQ(pbuf_size(values), 2);
  pbuf_clear(values);
  yrp_option_getpbuf(&f.received->oh, YRP_KEY_EXTRA_DESTADDR, values);
  EXPECT_EQ(pbuf_size(values), 2);
  pbuf_free(values);
}

// ---- bodies ---------------------------------------------------------------------

TEST_F(Intake, BodiesAndCharacterCodes)
{
  ASSERT_EQ(submit({{YRP_KEY_MESSAGE, "48656C6C6F"}}, 1), 0);
  EXPECT_EQ(text_of(f.received, YRP_KEY_MESSAGE), "Hello");

  // A named code is kept as the entry's code and as its original code.
  restart();
  // The literal is split before "a" because "a" is a hex digit and would otherwise be taken into
  // the escape \x94.
  ASSERT_EQ(submit({{YRP_KEY_MESSAGE, "\xD0\x94" "a"}, {YRP_KEY_CHARCODE, "utf-8"}}), 0);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_CHARCODE, -1), 32);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_ORIGINAL_CHARCODE, -1), 32);
  EXPECT_EQ(text_of(f.received, YRP_KEY_MESSAGE), "\xD0\x94" "a");

  // The connector's input code applies to lists without one.
  restart();
  // The body is not valid UTF-8, and it must come out octet for octet: the code is only noted on
  // the entry and the text is not converted.
  t.c.default_charcode_text_in = 3;
  ASSERT_EQ(submit({{YRP_KEY_MESSAGE, "caf\xE9"}}), 0);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_CHARCODE, -1), 3);
  EXPECT_EQ(text_of(f.received, YRP_KEY_MESSAGE), "caf\xE9");
}

TEST_F(Intake, UserDataHeaderAtTheStartOfTheBody)
{
  // Octets 05 00 03 0A 02 01 48 69: five octets of header, element 00 with three octets of data,
  // reference 10, two parts, part 1. The remaining 48 69 is the text "Hi", so the header is cut
  // off the body.
  ASSERT_EQ(submit({{YRP_KEY_UDHI, "1"}, {YRP_KEY_MESSAGE, "0500030A02014869"}}, 1), 0);
  ASSERT_NE(f.received->udh, nullptr);
  EXPECT_EQ(f.received->udh->concatref, 10);
  EXPECT_EQ(f.received->udh->concatmax, 2);
  EXPECT_EQ(f.received->udh->concatseq, 1);
  EXPECT_EQ(text_of(f.received, YRP_KEY_MESSAGE), "Hi");
  EXPECT_EQ(yrp_oh_get(&oh, YRP_KEY_UDHI), nullptr); // taken out of the list
}

// ---- addresses ------------------------------------------------------------------

TEST_F(Intake, TypesOfNumberFromTheList)
{
  // Kept in a variable because the same list is submitted twice, first with the source as given
  // and then with a forced one.
  const Opts opts = {{YRP_KEY_MESSAGE, "hi"},
                     {YRP_KEY_SOURCEADDR, "Shop"},
                     {YRP_KEY_SOURCEADDRTON, "5"},
                     {YRP_KEY_SOURCEADDRNPI, "0"},
                     {YRP_KEY_DESTADDR, "4917012345"},
                     {YRP_KEY_DESTADDRTON, "1"},
                     {YRP_KEY_DESTADDRNPI, "1"}};
  ASSERT_EQ(submit(opts), 0);
  // The fallback of -9 is a value no list here contains, so a missing option cannot pass for the 0
  // expected of the source's NPI.
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_SOURCEADDRTON, -9), 5);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_SOURCEADDRNPI, -9), 0);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_DESTADDRTON, -9), 1);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_DESTADDRNPI, -9), 1);

  // A source forced by the connector keeps its own type: the list's is
  // ignored and the connector's default applies.
  restart();
  // Chosen to differ from the 5 in the list, so the result shows which of the two was used.
  t.c.addressinfo[0][0][0].ton = 2;
  f.forced = 1;
  ASSERT_EQ(submit(opts), 0);
  EXPECT_EQ(text_of(f.received, YRP_KEY_SOURCEADDR), "FORCED");
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_SOURCEADDRTON, -9), 2);
  // The test gives the connector no NPI of its own, so none is set and the fallback comes back;
  // the list's 0 must not get through.
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_SOURCEADDRNPI, -9), -9);
  EXPECT_EQ(qe_option_getint(f.received, YRP_KEY_DESTADDRTON, -9), 1);
}

// ---- injected reports -------------------------------------------------------------

const Opts kReport = {{YRP_KEY_MSGTYPE, "5"},         {YRP_KEY_ORIGID, "abc123"},
                      {YRP_KEY_MESSAGESTATE, "DELIVERED"}, {YRP_KEY_MESSAGE_ERROR, "0B"},
                      {YRP_KEY_NETWORK_ERROR, "7"},     {YRP_KEY_BUFFEREDSTATUS, "3"},
                      {YRP_KEY_SOURCEADDR, "4917012345"}, {YRP_KEY_DESTADDR, "Shop"}};

TEST_F(Intake, ReportsAreNotInjectedWithoutPermission)
{
  f.credit_rc = 16; // a report costs nothing
  t.c.flags = CONNF_REJECT_EMPTY; // and needs no body
  // Success is reported although the report goes nowhere: without the permission it is dropped,
  // and the session is not told.
  EXPECT_EQ(submit(kReport), 0);
  EXPECT_FALSE(called("extract"));
  EXPECT_FALSE(called("handle"));
  EXPECT_EQ(f.received, nullptr);
}

TEST_F(Intake, InjectedReportCarriesItsFieldsAndItsUser)
{
  t.c.flags2 = CONNF2_ALLOW_INJECT_DLR;
  // A result of 1 means the matcher found the message, so there is no second try and no pause.
  f.extract_results = {1};
  EXPECT_EQ(submit(kReport), 0);
  ASSERT_EQ(f.reports.size(), 1u);
  const SeenReport &r = f.reports[0];
  // The ORIGID of the list arrives as the keyword the matcher searches by.
  EXPECT_EQ(r.keyword, "abc123");
  EXPECT_EQ(r.status, YRP_STATUS_DELIVERED);
  EXPECT_EQ(r.err, "0B");
  EXPECT_EQ(r.network_error, 7);
  EXPECT_EQ(r.bufferedstatus, 3);
  EXPECT_EQ(r.source, "4917012345");
  EXPECT_EQ(r.dest, "Shop");
  EXPECT_EQ(r.injected, 1);
  // The logged-in user goes along with the report, so that the matcher can hold it to that user's
  // messages.
  EXPECT_EQ(r.injected_by, "alice");
  EXPECT_TRUE(f.pauses.empty());
  EXPECT_FALSE(called("handle"));
  EXPECT_FALSE(called("credit 1"));
}

TEST_F(Intake, UnmatchedReportIsTriedOnceMoreASecondLater)
{
  t.c.flags2 = CONNF2_ALLOW_INJECT_DLR;
  // Neither try matches. The intake gives up after the second and still answers 0.
  f.extract_results = {0, 0};
  EXPECT_EQ(submit({{YRP_KEY_MSGTYPE, "5"}, {YRP_KEY_ORIGID, "x"}}), 0);
  EXPECT_EQ(f.reports.size(), 2u);
  EXPECT_EQ(f.pauses, std::vector<int>({1000}));
  // Without NETWORK_ERROR the matcher's own default stays.
  EXPECT_EQ(f.reports[0].network_error, -1);
  EXPECT_EQ(f.reports[0].bufferedstatus, -1);
}

TEST_F(Intake, InjectingWithoutLoginNamesNoUser)
{
  t.c.flags2 = CONNF2_ALLOW_INJECT_DLR;
  // Both the account and the user name are taken away, so there is no name left to pass on. The
  // report is still marked as injected.
  t.cc.au = nullptr;
  vbuf_init(&t.cc.username);
  f.extract_results = {1};
  EXPECT_EQ(submit(kReport), 0);
  ASSERT_EQ(f.reports.size(), 1u);
  EXPECT_EQ(f.reports[0].injected, 1);
  EXPECT_EQ(f.reports[0].injected_by, "");
}

// ---- MMS --------------------------------------------------------------------------

TEST_F(Intake, MmsGoesToItsSingleRecipient)
{
  f.mms_from = "+4930123/TYPE=PLMN";
  f.mms_vp = 86400;
  EXPECT_EQ(submit({{YRP_KEY_MSGTYPE, "7"}, {YRP_KEY_MESSAGE, "8C80"}, {YRP_KEY_DESTADDR, "4917012345"}}, 1),
            0);
  // Addresses are set after decoding because the source comes from the MMS when the list has none.
  // The MMS path ends in mms_submit, without "throttle" or "handle".
  EXPECT_EQ(f.calls, std::vector<std::string>({"credit 1", "createqe", "mms_decode", "setaddresses",
                                               "plugin 1", "mms_submit"}));
  EXPECT_EQ(f.source, "+4930123"); // the sender's address part
  // The destination from the list replaces "old-to", and the Cc list is emptied, so nobody but
  // that one recipient gets the message.
  EXPECT_EQ(f.mms_to, std::vector<std::string>({"4917012345"}));
  EXPECT_TRUE(f.mms_cc.empty());
  EXPECT_EQ(f.mms_sender, "+4930123");
  // The record was not tied to the entry, so this one release is the intake's own.
  EXPECT_EQ(f.mms_destroyed, 1);
}

TEST_F(Intake, MmsKeepsItsRecipientsWithoutADestination)
{
  EXPECT_EQ(submit({{YRP_KEY_MSGTYPE, "7"}, {YRP_KEY_MESSAGE, "x"}, {YRP_KEY_SOURCEADDR, "Shop"}}), 0);
  // Without a DESTADDR the lists stay exactly as decoded.
  EXPECT_EQ(f.mms_to, std::vector<std::string>({"old-to"}));
  EXPECT_EQ(f.mms_cc, std::vector<std::string>({"old-cc"}));
  EXPECT_EQ(f.source, "Shop");
  EXPECT_EQ(f.mms_destroyed, 1);
}

// A record the decoder hung on the entry goes with the entry, never twice.
TEST_F(Intake, MmsTiedToTheEntryIsReleasedOnce)
{
  f.mms_tie = true;
  EXPECT_EQ(submit({{YRP_KEY_MSGTYPE, "7"}, {YRP_KEY_MESSAGE, "x"}}), 0);
  // f_mms_submit has already released the record along with the entry; a release by the intake as
  // well would make this 2.
  EXPECT_EQ(f.mms_destroyed, 1);
}

TEST_F(Intake, NullArguments)
{
  // A missing connection or list is refused before any fake is called, so no credit is checked and
  // no entry is made.
  EXPECT_EQ(job_to_queue(nullptr, &oh, &id, 0), 1);
  EXPECT_EQ(job_to_queue(&t.cc, nullptr, nullptr, 0), 1);
  EXPECT_TRUE(f.calls.empty());
  EXPECT_EQ(inject_dlr(nullptr, nullptr, -1, nullptr), 0);
}

} // namespace
