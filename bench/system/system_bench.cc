// Speed of picking the newest kernel image.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system/kernel.h"
#include "system/vercmp.h"

namespace {

void BM_CompareKernelVersions(benchmark::State& state) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"6.1.0-13-amd64", "6.1.0-9-amd64"},
      {"5.15.0-91-generic", "5.15.0-101-generic"},
      {"5.14.0-362.8.1.el9_3.x86_64", "5.14.0-284.11.1.el9_2.x86_64"},
      {"6.1.0-13-amd64", "6.1.0-13-rt-amd64"},
      {"5.14.21-150500.55.39-default", "5.14.21-150500.55.36-default"},
      {"6.1.0-13-amd64", "6.1.0-13-amd64"},
  };
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(sys::compareKernelVersions(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}
BENCHMARK(BM_CompareKernelVersions);

void BM_GetInstalledKernel(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "system_bench.XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const int images = static_cast<int>(state.range(0));
  for (int i = 0; i < images; ++i) {
    const std::string version = "6." + std::to_string(i % 20) + ".0-" + std::to_string(i) + "-amd64";
    std::ofstream(dir / ("vmlinuz-" + version)) << "x";
    std::ofstream(dir / ("initrd.img-" + version)) << "x";
  }
  for (auto _ : state) {
    auto best = sys::getInstalledKernel(dir.string());
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(state.iterations() * images);
  fs::remove_all(dir);
}
BENCHMARK(BM_GetInstalledKernel)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
