// The own protocol's server: SENDMESSAGE operations per second over
// loopback against a real incoming YRP connector, with one and with eight
// sessions sending at once. Each session sends a request and waits for its
// reply before the next, as the protocol's clients do.
//
// The engine's intake is stood in for (the accepted entry is released at
// once), so the figures are those of the session: reading and parsing the
// frame, the job intake's checks, the reply and the PDU-log decision.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../message/intake_calls.h"
#include "accessuser.h"
#include "connector.h"
#include "listtype.h"
#include "ports.h"
#include "queues.h"
#include "queuetype.h"
#include "threadtype.h"
#include "throttle.h"
#include "url.h"
#include "xtime.h"
#include "yrpio.h"

namespace {

constexpr int kSessions = 8;
constexpr int kPerRound = 200;

std::atomic<int64_t> next_id{1};

QE *bench_createqe(connectorchild_t *) { return qe_create(); }

int bench_handle_received(connectorchild_t *, QE *qe, qeid_t *id)
{
  int64_t n = next_id++;
  if (id != nullptr) {
    id->i = n;
    snprintf(id->s, sizeof id->s, "%lld", (long long)n);
  }
  qe_free2(qe, 0);
  return 0;
}

void no_pause(int) {}

const intake_calls_t kCalls = {
    access_checkcredit_for_pdus, bench_createqe, connector_parse_charcode,
    connector_havepermission,    connector_setaddresses, connector_plugin,
    throttle_control_cc,         bench_handle_received, dlrinfo_create,
    dlr_extract_and_send,        mms_decode, mms_submit,
    mms_getaddrtype,             mms_add_name, mms_destroy,
    no_pause,
};

// One YRP connector with kSessions logged-on clients, made once.
struct Server {
  int port = 0;
  std::string dir;
  std::vector<BUFF *> clients;

  Server()
  {
    list_add_registrar(LISTTYPE_LL, ll_register);
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    yrp_init_options();
    connector_init();
    intake_set_calls(&kCalls);
    char tmpl[] = "/tmp/quz-bench-yrp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
      abort();
    dir = tmpl;
    FILE *fp = fopen((dir + "/users").c_str(), "w");
    if (fp != nullptr) {
      fputs("bench pw USER\n", fp);
      fclose(fp);
    }
    port = quztest::free_port();
    connector_t *c = connector_create("yrp");
    c->type = CONNECTOR_TYPE_INCOMING;
    c->protocol = PROTOCOL_YRP;
    c->driver = &yrp_driver;
    c->conntype = CONNTYPE_TCP;
    c->instances = kSessions;
    c->idletimeout = 600;
    c->full_url = url_create(("127.0.0.1:" + std::to_string(port)).c_str());
    accessuser_load(c, (dir + "/users").c_str());
    // The users are read; the scratch file is not needed any more.
    unlink((dir + "/users").c_str());
    rmdir(dir.c_str());
    connector_add(c);
    connector_start_threads();
    for (int i = 0; i < kSessions; i++) {
      BUFF *fb = nullptr;
      for (int tries = 0; tries < 200 && fb == nullptr; tries++) {
        fb = yrp_connect("127.0.0.1", port);
        if (fb == nullptr)
          usleep(10000);
      }
      if (fb == nullptr || yrp_logon(fb, "bench", "pw") != 0 || yrp_read_response(fb) != 0)
        abort();
      clients.push_back(fb);
    }
  }
};

Server &server()
{
  static Server *s = new Server(); // lives until the process ends
  return *s;
}

void send_round(BUFF *fb, const std::string &frame)
{
  for (int i = 0; i < kPerRound; i++) {
    if (xbwrite(fb, frame.data(), (int)frame.size()) != (int)frame.size() || yrp_read_response(fb) != 0)
      abort();
  }
}

void BM_SendMessage(benchmark::State &state)
{
  Server &s = server();
  int sessions = (int)state.range(0);
  yrp_oh_t oh;
  yrp_oh_init(&oh, 4);
  yrp_option_add(&oh, YRP_KEY_DESTADDR, "491701234567");
  yrp_option_add(&oh, YRP_KEY_SOURCEADDR, "4930123");
  yrp_option_add(&oh, YRP_KEY_MESSAGE, "A message of a typical length for one SMS part, sent in a benchmark.");
  vbuf_t f;
  vbuf_init0(&f);
  yrp_encode(YRP_OP_SENDMESSAGE, &oh, &f);
  std::string frame(vbuf_notnull(&f), vbuf_length(&f));
  vbuf_freeptr(&f);
  yrp_oh_destroy(&oh);
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; i++)
      threads.emplace_back(send_round, s.clients[(size_t)i], std::cref(frame));
    for (auto &t : threads)
      t.join();
  }
  state.SetItemsProcessed(state.iterations() * sessions * kPerRound);
}

BENCHMARK(BM_SendMessage)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
