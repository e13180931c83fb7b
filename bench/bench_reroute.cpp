// The reroute of a failed connector's queue (what an outgoing connector
// does each time its failed connects reach MAXFAILEDCONNECTS): 400,000
// entries queued on it, all of which the routing sends back to it, as
// behind a single message centre that refuses connections. Time and CPU
// time of one reroute; the queue is the same before and after. The first
// reroute after a configuration pass routes every entry again; the next
// ones, with nothing changed, leave the queue alone.
#include <benchmark/benchmark.h>

#include <string>

#include "../connector/registry/registry.h"
#include "connector.h"
#include "listtype.h"
#include "queues.h"
#include "queuetype.h"
#include "quzd.h"
#include "xtime.h"

namespace {

constexpr int kQueued = 400000;

struct Setup {
  connector_t *failed = nullptr;

  Setup()
  {
    yrp_init_options();
    list_add_registrar(LISTTYPE_AVL_TOVRA, avl_tovra_register);
    list_add_registrar(LISTTYPE_LL, ll_register);
    connector_init();
    persistfiles = 0;
    failed = connector_create("smsc");
    failed->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(failed);
    connector_t *apps = connector_create("apps");
    apps->type = CONNECTOR_TYPE_INCOMING;
    vbuf_append(&apps->route, "smsc");
    connector_add(apps);
    time_t past = xgetsecs2(__func__) - 3600;
    for (int i = 1; i <= kQueued; i++) {
      QE *qe = qe_create_at(past);
      qe_setid(qe, 1000000000000000LL + i, nullptr);
      qe_option_replace(qe, YRP_KEY_CONNECTOR, "apps");
      qe_option_replace(qe, YRP_KEY_DESTADDR, "46700000000");
      connector_addqe(failed, qe);
    }
  }
};

Setup &setup()
{
  static Setup *s = new Setup();
  return *s;
}

void reroute(benchmark::State &state, bool reconfigured)
{
  Setup &s = setup();
  for (auto _ : state) {
    if (reconfigured)
      connector_routing_reconfigured();
    // The four-second guard between two reroutes of one connector.
    s.failed->last_reroute = 0;
    connector_reroute_queue(s.failed, 0);
  }
  state.counters["queued"] = connector_queuesize(s.failed, xgetsecs2(__func__), 0);
}

void BM_RerouteAfterAConfigurationPass(benchmark::State &state)
{
  reroute(state, true);
}

void BM_RerouteAgainNothingChanged(benchmark::State &state)
{
  reroute(state, false);
}

BENCHMARK(BM_RerouteAfterAConfigurationPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RerouteAgainNothingChanged)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
