// The remote-logged run without a collector: how fast lines get from a
// child's pipes through the hand-over to the streaming task.
#include <benchmark/benchmark.h>

#include "api/mock_velmora_client.h"
#include "halvet/internal.h"

namespace {

// A transport that takes every line and sends nothing.
struct nullTransport : halvet::Transport {
  struct call : halvet::Call {
    util::Error Open(std::string_view, std::chrono::milliseconds) override { return {}; }
    void Stage(std::uint64_t, std::string_view line, std::string_view pipe) override {
      benchmark::DoNotOptimize(line.data());
      benchmark::DoNotOptimize(pipe.data());
    }
    util::Error Write(bool, std::chrono::milliseconds) override { return {}; }
    std::string Render() override { return {}; }
    util::Error CloseAndRecv(std::chrono::milliseconds) override { return {}; }
    void Cancel() override {}
  };
  struct conn : halvet::Connection {
    std::unique_ptr<halvet::Call> NewCall() override { return std::make_unique<call>(); }
  };
  util::Expected<std::unique_ptr<halvet::Connection>> Dial(const std::string&, bool) override {
    return std::unique_ptr<halvet::Connection>(std::make_unique<conn>());
  }
};

void BM_Handover(benchmark::State& state) {
  const auto lines = state.range(0);
  testing::NiceMock<api::MockVelmoraClient> client;
  nullTransport transport;
  // 100-byte lines, as an agent run's output is.
  std::string command = "seq -f %0100g 1 " + std::to_string(lines);
  for (auto _ : state) {
    halvet::HalvetConfig cfg("c:443", true, {command}, "bench", false);
    auto err = halvet::remoteLog(cfg, client, transport);
    if (err) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_Handover)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
