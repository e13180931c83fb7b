// Matching delivery reports: 1,000,000 records with next-hop ids are
// indexed, then 1,000,000 reports (their ids with leading zeros) are
// matched against them. Reports records per second for the matching
// alone (look-up and release) and for the whole path of an intermediate
// report (match, report entry built, record kept), with the engine
// replaced by a sink that frees the report entries.
#include <benchmark/benchmark.h>

#include "../message/dlr_calls.h"
#include "dlrtype.h"
#include "queuetype.h"
#include "quzd.h"
#include "storedb.h"
#include "xtime.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int kRecords = 1000000;

// The next-hop id of record n, with three leading zeros when asked.
const char *keyword(int n, bool zeros, char *buf, size_t len)
{
  snprintf(buf, len, "%s%d", zeros ? "000" : "", 1000000 + n);
  return buf;
}

const char *destination(int n, char *buf, size_t len)
{
  snprintf(buf, len, "49151%d", 10000000 + n);
  return buf;
}

QE *f_createqe(connectorchild_t *) { return qe_create(); }
int f_handle(connectorchild_t *, QE *qe, qeid_t *)
{
  qe_free2(qe, 0);
  return 0;
}
int f_routeto(connectorchild_t *, QE *qe, int, connector_t *, qeid_t *)
{
  qe_free2(qe, 0);
  return 0;
}
void f_plugin_dlr(connectorchild_t *, int, dlrinfo_t *) {}
void f_plugin_result(connectorchild_t *, int, QE *, int, const char *) {}
QE *f_forward_delete(connectorchild_t *, dlr_messageinfo_t *, int, int) { return nullptr; }
void f_delete_qe(connectorchild_t *, const char *) {}
void f_terminate(connectorchild_t *, QE *qe, int, int, int, int) { qe_free2(qe, 0); }
QE *f_extractid(const char *, const char *, int, int *, connector_t **, const char *)
{
  return nullptr;
}
int f_setformatted(connectorchild_t *, QE *, vbuf_t *, vbuf_t *) { return 0; }
int f_havepermission(connectorchild_t *, int) { return 0; }
int f_user_settings(connectorchild_t *, vbuf_t *, struct timeval *) { return 0; }
void f_failure(const char *, int) {}
void f_hlr(connectorchild_t *, QE *qe) { qe_free2(qe, 0); }
connector_t *f_getbyname(const char *) { return nullptr; }
int64_t f_now() { return 0; }

const dlr_calls_t kCalls = {f_createqe,     f_handle,         f_routeto,      f_plugin_dlr,
                            f_plugin_result, f_forward_delete, f_delete_qe,    f_terminate,
                            f_extractid,    f_setformatted,   f_havepermission, f_user_settings,
                            f_failure,      f_hlr,            f_getbyname,    f_now};

std::string dir;
char *saved_spool = nullptr;

// One million records, each with its next-hop id "1000000+n".
void fill()
{
  char tmpl[] = "/tmp/quz_bench_dlr_XXXXXX";
  dir = mkdtemp(tmpl);
  saved_spool = spooldir;
  spooldir = const_cast<char *>(dir.c_str());
  dlr_set_calls(&kCalls);
  persistdlrs = 0;
  dlr_db_setbackend(BACKEND_TC);
  dlr_refresh(nullptr);
  dlr_init();
  for (int n = 0; n < kRecords; n++) {
    QE *qe = qe_create_at(1700000000);
    std::string id = std::to_string(1000000000000000LL + n);
    qe_setid(qe, 1000000000000000LL + n, id.c_str());
    qe_option_replace(qe, YRP_KEY_SOURCEADDR, "4917012345678");
    char buf[32];
    qe_option_replace(qe, YRP_KEY_DESTADDR, destination(n, buf, sizeof buf));
    qe_option_replace(qe, YRP_KEY_USERNAME, "customer1");
    dlr_t *d = dlr_add0(nullptr, qe, 1);
    d->keyword = xstrdup(keyword(n, false, buf, sizeof buf));
    d->flags &= ~0x0800; // nothing to write at the release
    dlr_cache(d);
    dlr_release(d);
    qe_free2(qe, 0);
  }
}

void drop()
{
  dlr_shutdown();
  dlr_set_calls(nullptr);
  spooldir = saved_spool;
  std::filesystem::remove_all(dir);
}

void BM_MatchOnly(benchmark::State &state)
{
  fill();
  dlrinfo_t *info = dlrinfo_create();
  int n = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    char kw[32], dest[32];
    vbuf_init(&info->destaddr);
    vbuf_append(&info->destaddr, destination(n, dest, sizeof dest));
    dlr_t *d = dlr_extract(nullptr, keyword(n, true, kw, sizeof kw), info);
    if (d != nullptr) {
      matched++;
      dlr_cache(d); // listed again under its id for the next round
      dlr_release(d);
    }
    n = (n + 1) % kRecords;
  }
  dlrinfo_free(info);
  state.counters["matched"] = (double)matched;
  state.SetItemsProcessed(state.iterations());
  drop();
}

void BM_ExtractAndSendIntermediate(benchmark::State &state)
{
  fill();
  int n = 0;
  int64_t matched = 0;
  for (auto _ : state) {
    char kw[32], dest[32];
    dlrinfo_t *info = dlrinfo_create();
    vbuf_append(&info->keyword, keyword(n, true, kw, sizeof kw));
    info->status = YRP_STATUS_INPROCESS; // the record stays for the next round
    matched += dlr_extract_and_send(nullptr, "4917012345678", destination(n, dest, sizeof dest),
                                    info, nullptr);
    n = (n + 1) % kRecords;
  }
  state.counters["matched"] = (double)matched;
  state.SetItemsProcessed(state.iterations());
  drop();
}

} // namespace

BENCHMARK(BM_MatchOnly)->Iterations(kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractAndSendIntermediate)->Iterations(kRecords)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
