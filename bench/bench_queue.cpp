// Connector queues: one million entries enqueued (connector_addqe_and_log)
// and dequeued (connector_getqeorwait) across 8 users of one incoming
// connector, single-threaded and with 4 producer threads enqueuing while 8
// instances (one per user) take them.
//
// The entries are made once and used again round after round, so the
// figures are those of the queue operations, not of making entries. A
// round queues 100000 entries (12500 per user), so the lists stay as deep
// as a busy connector's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "accessuser.h"
#include "connector_record.h"
#include "connector.h"
#include "listtype.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "xtime.h"

namespace {

constexpr int kUsers = 8;
constexpr int kRound = 100000;
constexpr int kTotal = 1000000;

struct Instance {
  connectorchild_t cc{};
  accessuser_t au{};
  char user[8];
  char nameno[16];
};

// One incoming connector whose 8 instances are bound as u0 ... u7, and
// the instance that receives the messages (on a connector of its own).
struct Setup {
  connector_t in{};
  connector_t src{};
  connectorchild_t dummy{};
  connectorchild_t receiver{};
  Instance kids[kUsers];
  std::vector<QE *> entries;

  Setup()
  {
    connector_init(); // installs the calls that run upward between the engine's jobs
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    yrp_init_options();
    persistfiles = 0;
    make_connector(&in, "in");
    make_connector(&src, "src");
    init_instance(&in, &dummy, -1, nullptr);
    in.dummychild = &dummy;
    in.children = pbuf_create(kUsers, 0, PBUF_NOFREE);
    for (int i = 0; i < kUsers; i++) {
      Instance &k = kids[i];
      snprintf(k.user, sizeof k.user, "u%d", i);
      snprintf(k.nameno, sizeof k.nameno, "(in,%d)", i);
      init_instance(&in, &k.cc, i, k.nameno);
      k.au.user = k.user;
      k.cc.au = &k.au;
      vbuf_append(&k.cc.username, k.user);
      pbuf_append(in.children, &k.cc);
    }
    init_instance(&src, &receiver, 0, nullptr);

    time_t past = xgetsecs2(__func__) - 3600;
    entries.reserve(kRound);
    for (int i = 0; i < kRound; i++) {
      QE *qe = qe_create_at(past);
      qe_setid(qe, 1000000000000000LL + i, nullptr);
      vbuf_append(&qe_rare(qe)->xusername, kids[i % kUsers].user);
      entries.push_back(qe);
    }
  }

  static void make_connector(connector_t *c, const char *name)
  {
    c->name = const_cast<char *>(name);
    c->type = CONNECTOR_TYPE_INCOMING;
    c->flaglock = mutex_create2(__func__);
    c->queuelock = mutex_create2(__func__);
    c->expire_at_lock = mutex_create2(__func__);
    c->retry_offset_lock = mutex_create2(__func__);
    c->queuesizelock = mutex_create2(__func__);
    c->expire_at = 0x7fffffff;
    c->queues = tree_create(PBUF_NOFREE);
  }

  static void init_instance(connector_t *c, connectorchild_t *cc, int number, char *nameno)
  {
    cc->connector = c;
    cc->instance = number;
    cc->nameno = nameno;
    cc->queuelock = mutex_create2(__func__);
    cc->userlock = mutex_create2(__func__);
    cc->cond = kjocond_create();
    vbuf_init0(&cc->username);
  }
};

Setup &setup()
{
  static Setup *s = new Setup();
  return *s;
}

// Takes every entry user i can take; the number taken.
int drain(connectorchild_t *cc)
{
  struct timeval now, next;
  xgettime2(&now.tv_sec, &now.tv_usec);
  next = now;
  next.tv_sec++;
  int n = 0;
  while (connector_getqeorwait(cc, 0, nullptr, &now, nullptr, &next) != nullptr)
    n++;
  return n;
}

void BM_QueueSingleThread(benchmark::State &state)
{
  Setup &s = setup();
  for (auto _ : state) {
    for (int done = 0; done < kTotal; done += kRound) {
      for (QE *qe : s.entries)
        connector_addqe_and_log(&s.receiver, &s.in, qe, ADDQE_NOLOG, nullptr);
      int taken = 0;
      for (Instance &k : s.kids)
        taken += drain(&k.cc);
      if (taken != kRound)
        state.SkipWithError("entries went missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}

void BM_QueueFourProducers(benchmark::State &state)
{
  Setup &s = setup();
  constexpr int kProducers = 4;
  for (auto _ : state) {
    for (int done = 0; done < kTotal; done += kRound) {
      std::atomic<int> produced{0};
      std::atomic<int> taken{0};
      std::vector<std::thread> threads;
      for (int p = 0; p < kProducers; p++)
        threads.emplace_back([&, p] {
          for (int i = p; i < kRound; i += kProducers)
            connector_addqe_and_log(&s.receiver, &s.in, s.entries[(size_t)i], ADDQE_NOLOG, nullptr);
          produced += kRound / kProducers;
        });
      // One sending instance per user takes entries while they arrive,
      // waiting on its condition (woken by an insertion it can take) as an instance
      // thread does.
      for (Instance &k : s.kids)
        threads.emplace_back([&] {
          for (;;) {
            // Once every producer is done, an empty look means this user
            // has nothing more coming.
            bool finished = produced.load() == kRound;
            struct timeval now, next;
            xgettime2(&now.tv_sec, &now.tv_usec);
            next = now;
            next.tv_usec += 20000;
            if (next.tv_usec >= 1000000) {
              next.tv_sec++;
              next.tv_usec -= 1000000;
            }
            QE *qe = connector_getqeorwait(&k.cc, finished ? 0 : QE_MATCH_WAIT, nullptr, &now, nullptr, &next);
            if (qe != nullptr)
              taken++;
            else if (finished)
              break;
          }
        });
      for (std::thread &t : threads)
        t.join();
      if (taken.load() != kRound)
        state.SkipWithError("entries went missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_QueueSingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueFourProducers)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
