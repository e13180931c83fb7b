// The send path: entries per second through connector_send, the window,
// the write and the matched response, with the scripted windowed test
// driver answering every operation at once from its peer thread. Window 1
// (every entry waits for its answer) against window 100, on one instance
// and on eight instances of one connector, each instance fed by a thread
// of its own as its instance thread would be.
//
// Every entry is a fresh one-PDU entry that the after-send step ends and
// frees, so the figure includes making and ending entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector.h"
#include "listtype.h"
#include "queuetype.h"
#include "quzd.h"
#include "windowed_driver.h"

namespace {

std::atomic<long> done{0};

void count_done(connectorchild_t *, QE *, int)
{
  done.fetch_add(1, std::memory_order_relaxed);
}

void setup_once()
{
  static bool ready = false;
  if (ready)
    return;
  ready = true;
  list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
  list_add_registrar(LISTTYPE_LL, ll_register);
  yrp_init_options();
  connector_init();
  persistfiles = 0;
}

// Writes what waits behind the window, as the serve loop's step does.
void write_pending(connectorthread_t *ct)
{
  connectorchild_t *cc = ct->cc;
  ct_update2(ct, CT_UPDATE_STATE | CT_UPDATE_COUNTS);
  int room = ct->opsmaxoutstanding - ct->opssent;
  if (room <= 0 || ct->pending_messages == 0)
    return;
  int close_afterwards = 0, activity = 0;
  mutex_lock(cc->pending_messages_lock);
  connector_send_pendings(ct, cc->pending_messages, &close_afterwards, &activity, room);
  mutex_unlock(cc->pending_messages_lock);
}

// One instance's share: n entries sent, then the queued rest written out.
void feed(quztest::WindowedDriver *driver, int n, int64_t first_id)
{
  for (int i = 0; i < n; i++) {
    QE *qe = qe_create();
    qe_setid(qe, first_id + i, nullptr);
    qe_option_replaceint(qe, YRP_KEY_MSGTYPE, YRP_MSGTYPE_RAW);
    qe->post_response = count_done;
    int event = 0;
    connectorthread_t *ct = driver->writer();
    if (connector_send(ct, qe, &event, nullptr) != 0)
      qe_free(qe);
    write_pending(ct);
  }
}

void BM_SendAndAnswer(benchmark::State &state)
{
  setup_once();
  const int window = (int)state.range(0);
  const int instances = (int)state.range(1);
  const int per_instance = 2000;
  connector_t *c = connector_create(("bench" + std::to_string(window) + "x" + std::to_string(instances)).c_str());
  c->type = CONNECTOR_TYPE_OUTGOING;
  c->protocol = PROTOCOL_SMPP;
  c->conntype = CONNTYPE_TCP;
  c->instances = instances;
  c->opsentexpires = 300;
  c->loglevel = 0;
  connector_setflags(c, 0, CONNF_NODLR);
  connector_add(c);
  std::vector<std::unique_ptr<quztest::WindowedDriver>> drivers;
  for (int i = 0; i < instances; i++) {
    drivers.push_back(std::make_unique<quztest::WindowedDriver>(connector_createchild(c), window));
    drivers.back()->set_mode(quztest::PeerMode::Answer);
  }
  int64_t next_id = 1;
  for (auto _ : state) {
    long target = done.load() + (long)per_instance * instances;
    std::vector<std::thread> threads;
    for (int i = 0; i < instances; i++) {
      threads.emplace_back(feed, drivers[i].get(), per_instance, next_id);
      next_id += per_instance;
    }
    for (auto &t : threads)
      t.join();
    while (done.load() < target) {
      for (auto &d : drivers)
        write_pending(d->writer());
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)per_instance * instances);
  drivers.clear();
}

} // namespace

BENCHMARK(BM_SendAndAnswer)
    ->ArgNames({"window", "instances"})
    ->Args({1, 1})
    ->Args({100, 1})
    ->Args({1, 8})
    ->Args({100, 8})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
