// Cost of splitting the command lines the agent actually builds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "shell/split.h"

namespace {

// The environment is set before timing starts, so the loop measures Split alone, including the
// construction and destruction of its result.
void BM_Split(benchmark::State& state, const char* line) {
  // Fixed values, overwriting any inherited ones, keep the expansions case independent of the
  // caller's environment.
  setenv("TW_BENCH_ENV", "production", 1);
  setenv("HOME", "/root", 1);
  for (auto _ : state) {
    auto words = shell::Split(line);
    benchmark::DoNotOptimize(words);
  }
}

BENCHMARK_CAPTURE(BM_Split, agent, "/opt/puppetlabs/bin/puppet agent -t --noop");
BENCHMARK_CAPTURE(BM_Split, agent_options,
                  "/opt/puppetlabs/bin/puppet agent -t --no-noop --detailed-exitcodes "
                  "--environment production --server puppet.example.com --tags ntp,ssh");
BENCHMARK_CAPTURE(BM_Split, apply_quoted,
                  "/opt/puppetlabs/bin/puppet apply --detailed-exitcodes --environmentpath "
                  "'/etc/puppetlabs/code/environments' --environment 'feature branch' "
                  "--hiera_config /etc/puppetlabs/puppet/hiera.yaml --noop "
                  "'/etc/puppetlabs/code/environments/feature branch/manifests/site.pp'");
// The sequence '\'' closes the quotes, adds a literal apostrophe and reopens them, so the whole
// message is one shell word containing "it's".
BENCHMARK_CAPTURE(BM_Split, disable_message,
                  "/opt/puppetlabs/bin/puppet agent --disable 'system update in progress, "
                  "it'\\''s started by tarnwick-cli'");
BENCHMARK_CAPTURE(BM_Split, package_update,
                  "apt-get -y -o Dpkg::Options::=--force-confdef -o "
                  "Dpkg::Options::=--force-confold dist-upgrade");
// By shell rules this gives cmd --env production /root/cfg/a.yaml /root/cfg/b.yaml --jobs 8
// production.
BENCHMARK_CAPTURE(BM_Split, expansions,
                  "cmd --env $TW_BENCH_ENV ~/cfg/{a,b}.yaml --jobs $((2*4)) \"${TW_BENCH_ENV}\"");

// One iteration quotes two arguments, a plain word and one with spaces and an apostrophe, so the
// reported time covers the pair.
void BM_QuoteArg(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell::QuoteArg("production"));
    benchmark::DoNotOptimize(shell::QuoteArg("/srv/it's a path/site.pp"));
  }
}
BENCHMARK(BM_QuoteArg);

}  // namespace

BENCHMARK_MAIN();
