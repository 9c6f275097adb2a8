// Time of one connectivity check of three reachable loopback hosts: prober
// loop start, three lookups and handshakes, loop stop.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "checkconnectivity/checkconnectivity.h"
#include "checkconnectivity/fake_listener.h"

namespace {

using checkconnectivity::testutil::Listener;

void BM_ProbeThreeLoopbackHosts(benchmark::State& state) {
  Listener a("127.0.0.2", 0, 4096);
  // probeHosts takes a single port for all its hosts, so the second and third listeners reuse
  // whatever port the first one got by asking for 0.
  Listener b("127.0.0.3", a.Port(), 4096);
  Listener c("127.0.0.4", a.Port(), 4096);
  if (!a.Ok() || !b.Ok() || !c.Ok()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  // Keep the accept queues drained so that every handshake is answered.
  std::atomic<bool> done = false;
  // Declared after the listeners and the flag it captures by reference, so it is destroyed, and
  // thereby joined, before they go away.
  std::jthread drain([&] {
    using namespace std::chrono_literals;
    while (!done) {
      for (Listener* l : {&a, &b, &c}) {
        int fd = l->AcceptOne(1ms);
        if (fd >= 0) ::close(fd);
      }
    }
  });
  metrics::Registry reg;
  auto& gauge = reg.NewGaugeVec("runPuppet_connectivity", "Api connectivity status", {"host", "port"});
  const std::string port = std::to_string(a.Port());
  for (auto _ : state) {
    auto ok = checkconnectivity::probeHosts({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, port,
                                            checkconnectivity::kProbeBudget, gauge);
    if (!ok || !*ok) state.SkipWithError("a loopback host was unreachable");
    benchmark::DoNotOptimize(ok);
  }
  // The lambda takes no stop token, so the stop request in the jthread destructor does not reach
  // it: without this store the join would never return. An early return added after the thread
  // starts must set the flag too.
  done = true;
}
BENCHMARK(BM_ProbeThreeLoopbackHosts)->Unit(benchmark::kMicrosecond);

void BM_WriteMetricsText(benchmark::State& state) {
  metrics::Registry reg;
  auto& gauge = reg.NewGaugeVec("runPuppet_connectivity", "Api connectivity status", {"host", "port"});
  for (const char* h : {"api.example", "metrics.example", "puppet.example"}) {
    (void)gauge.Set({h, "443"}, 0);
  }
  // Only the rendering is timed: the registry is filled with its three series once, before the
  // loop.
  for (auto _ : state) benchmark::DoNotOptimize(reg.Text());
}
BENCHMARK(BM_WriteMetricsText);

}  // namespace

BENCHMARK_MAIN();
