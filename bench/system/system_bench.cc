// Speed of picking the newest kernel image, and of finding the processes
// that still run replaced libraries.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "system/kernel.h"
#include "system/restart.h"
#include "system/vercmp.h"

namespace {

void BM_CompareKernelVersions(benchmark::State& state) {
  // The first two pairs need numeric comparison: as text, "13" sorts before "9" and "101" before
  // "91". The last pair is equal, so no difference ends the comparison early.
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
  // Six comparisons per iteration, so the rate is per comparison and not per pass over the table.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pairs.size()));
}
BENCHMARK(BM_CompareKernelVersions);

void BM_GetInstalledKernel(benchmark::State& state) {
  namespace fs = std::filesystem;
  // mkdtemp writes the generated name over the X characters, so it needs this writable string and
  // not a temporary.
  std::string tmpl = (fs::temp_directory_path() / "system_bench.XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const int images = static_cast<int>(state.range(0));
  for (int i = 0; i < images; ++i) {
    // For example, i = 45 gives 6.5.0-45-amd64. With 1000 images the highest version is
    // 6.19.0-999-amd64, which plain text order would place below 6.9.0.
    const std::string version = "6." + std::to_string(i % 20) + ".0-" + std::to_string(i) + "-amd64";
    std::ofstream(dir / ("vmlinuz-" + version)) << "x";
    std::ofstream(dir / ("initrd.img-" + version)) << "x";
  }
  for (auto _ : state) {
    auto best = sys::getInstalledKernel(dir.string());
    benchmark::DoNotOptimize(best);
  }
  // Counts images only, although the directory holds twice as many files.
  state.SetItemsProcessed(state.iterations() * images);
  fs::remove_all(dir);
}
BENCHMARK(BM_GetInstalledKernel)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Linux reports ru_maxrss in KiB as a peak that does not fall when memory is freed. A difference
// of two readings is therefore zero if later work fits within the earlier peak.
long maxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A /proc-like tree: range(0) processes of 300 mappings each (libraries,
// data, anonymous memory, the stack); every tenth maps a replaced library.
void BM_ScanRestartNeeded(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "restart_bench.XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const int processes = static_cast<int>(state.range(0));
  auto line = [](unsigned long at, const char* perms, const std::string& path) {
    char head[128];
    // The fixed fields take 46 characters and the padded inode number 10, so the head is 56
    // characters long and fits the buffer.
    int n = std::snprintf(head, sizeof(head), "%012lx-%012lx %s 00000000 08:01 %-10lu", at,
                          at + 0x1000, perms, at % 9999991);
    std::string out(head, static_cast<std::size_t>(n));
    // A head of 56 gets 73 - 56 = 17 spaces, so the path starts at offset 73. The cap of 72 keeps
    // the unsigned subtraction from wrapping and leaves at least one space.
    if (!path.empty()) out.append(73 - std::min<std::size_t>(out.size(), 72), ' ') += path;
    return out + "\n";
  };
  for (int p = 1; p <= processes; ++p) {
    const fs::path dir = root / std::to_string(p);
    fs::create_directory(dir);
    std::string maps;
    unsigned long at = 0x7f0000000000;
    // Each mapping starts where the previous one ends, so addresses rise as they do in a real maps
    // file.
    for (int m = 0; m < 300; ++m, at += 0x1000) {
      const std::string lib = "/usr/lib/x86_64-linux-gnu/libmod" + std::to_string(m / 4) + ".so.1";
      switch (m % 6) {
        case 0: maps += line(at, "r--p", lib); break;
        case 1: maps += line(at, "r-xp", lib); break;
        case 2: maps += line(at, "rw-p", lib); break;
        case 3: maps += line(at, "rw-p", ""); break;
        case 4: maps += line(at, "r--p", "/usr/share/locale/locale-archive"); break;
        default: maps += line(at, "rw-s", "/dev/shm/segment"); break;
      }
    }
    // Linux appends " (deleted)" to the path of a mapped file that was unlinked. With 2000
    // processes, 200 get such a line.
    if (p % 10 == 0) maps += line(at, "r-xp", "/usr/lib/x86_64-linux-gnu/libssl.so.3 (deleted)");
    maps += line(0x7ffc00000000, "rw-p", "[stack]");
    std::ofstream(dir / "maps") << maps;
    std::ofstream(dir / "stat") << p << " (daemon) S 1 " << p << " " << p << " 0 -1";
    // Processes share 50 unit names. Those with the deleted library have p divisible by ten, so
    // they fall into just five: daemon0, 10, 20, 30 and 40.
    std::ofstream(dir / "cgroup") << "0::/system.slice/daemon" << p % 50 << ".service\n";
    std::ofstream(dir / "comm") << "daemon\n";
    // A symlink may dangle, so the target need not exist on the machine running this.
    fs::create_symlink("/usr/sbin/daemon", dir / "exe");
  }
  // One scan first, so that the growth below is what repeated scans add.
  benchmark::DoNotOptimize(sys::ScanRestartNeeded(root.string(), 1 << 30));
  const long rssBefore = maxRssKiB();
  std::size_t found = 0;
  for (auto _ : state) {
    auto scan = sys::ScanRestartNeeded(root.string(), 1 << 30);
    // Holds the count of the latest scan; a failed scan shows up as 0 in the "stale" counter.
    found = scan ? scan->Processes.size() : 0;
    benchmark::DoNotOptimize(scan);
  }
  state.counters["stale"] = static_cast<double>(found);
  state.counters["rss_growth_KiB"] = static_cast<double>(maxRssKiB() - rssBefore);
  state.SetItemsProcessed(state.iterations() * processes);
  fs::remove_all(root);
}
BENCHMARK(BM_ScanRestartNeeded)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
