#include "checkconnectivity/checkconnectivity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "checkconnectivity/fake_listener.h"

namespace checkconnectivity {
namespace {

using namespace std::chrono_literals;
using testutil::Listener;

TEST(HostForProbe, DropsAPortButKeepsIPv6Literals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"puppet.example.com", "puppet.example.com"},
      {"puppet.example.com:8140", "puppet.example.com"},
      {"10.0.0.5:8140", "10.0.0.5"},
      {"host:443", "host"},
      {"host.:1", "host."},
      {"host:", "host:"},            // no port digits: left for the lookup to reject
      {"host:http", "host:http"},
      {":8140", ":8140"},            // nothing plausible before the port
      {"a:b:8140", "a:b:8140"},
      {"::1", "::1"},                // the last group of an IPv6 literal is no port
      {"fe80::1", "fe80::1"},
      {"2001:db8::8140", "2001:db8::8140"},
      {"[::1]", "::1"},
      {"[::1]:8140", "::1"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:", "[::1]:"},
      {"[::1]x", "[::1]x"},
      {"[::1", "[::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostForProbe(c.in), c.want) << c.in;
}

TEST(APIHost, IsAPlainHostName) {
  std::string h = APIHost();
  EXPECT_FALSE(h.empty());
  // None of these characters may remain, so scheme, user info, port, path, query and fragment must
  // all have been cut from the build-time URL.
  EXPECT_EQ(h.find_first_of("/:@?#"), std::string::npos) << h;
}

TEST(ConnectivityRegistry, HoldsOnlyTheGauge) {
  // No process or runtime metrics: the one family and its one series only.
  ASSERT_FALSE(ConnectivityGauge().Set({"h", "443"}, 1));
  EXPECT_EQ(ConnectivityRegistry().Text(),
            "# HELP runPuppet_connectivity Api connectivity status\n"
            "# TYPE runPuppet_connectivity gauge\n"
            "runPuppet_connectivity{host=\"h\",port=\"443\"} 1\n");
}

// Three loopback hosts on one port; the middle one has no listener.
class ProbeHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = std::make_unique<Listener>("127.0.0.2", 0, 16);
    ASSERT_TRUE(first_->Ok());
    port_ = std::to_string(first_->Port());
    third_ = std::make_unique<Listener>("127.0.0.4", first_->Port(), 16);
    ASSERT_TRUE(third_->Ok()) << "port " << port_ << " busy on 127.0.0.4";
  }
  static std::string Outcome(const util::Expected<bool>& r) {
    if (!r) return "error: " + r.error().Text();
    return *r ? "reachable" : "unreachable";
  }
  std::string Series(const std::string& host, int value) const {
    return "runPuppet_connectivity{host=\"" + host + "\",port=\"" + port_ + "\"} " +
           std::to_string(value) + "\n";
  }
  static constexpr const char* kHeader =
      "# HELP runPuppet_connectivity Api connectivity status\n"
      "# TYPE runPuppet_connectivity gauge\n";
  std::unique_ptr<Listener> first_, third_;
  std::string port_;
  metrics::Registry reg_;
  metrics::GaugeVec& gauge_ = reg_.NewGaugeVec("runPuppet_connectivity",
                                               "Api connectivity status", {"host", "port"});
};

TEST_F(ProbeHostsTest, AllReachable) {
  // The repeated host is probed twice but has the same label values, so three probes leave two
  // series.
  EXPECT_EQ(Outcome(probeHosts({"127.0.0.2", "127.0.0.4", "127.0.0.2"}, port_, kProbeBudget, gauge_)), "reachable");
  EXPECT_EQ(reg_.Text(), kHeader + Series("127.0.0.2", 0) + Series("127.0.0.4", 0));
}

TEST_F(ProbeHostsTest, AFailureDoesNotStopTheLaterProbes) {
  EXPECT_EQ(Outcome(probeHosts({"127.0.0.2", "127.0.0.3", "127.0.0.4"}, port_, kProbeBudget, gauge_)), "unreachable");
  EXPECT_EQ(reg_.Text(),
            kHeader + Series("127.0.0.2", 0) + Series("127.0.0.3", 1) + Series("127.0.0.4", 0));
  // Accepting a connection here shows at the listener's end that the third host was dialled,
  // independently of the gauge.
  EXPECT_GE(third_->AcceptOne(2s), 0) << "the host after the failure was not probed";
}

TEST_F(ProbeHostsTest, OneSeriesPerHostName_LaterOutcomeWins) {
  EXPECT_EQ(Outcome(probeHosts({"127.0.0.2", "127.0.0.3", "127.0.0.3"}, port_, kProbeBudget, gauge_)), "unreachable");
  EXPECT_EQ(reg_.Text(), kHeader + Series("127.0.0.2", 0) + Series("127.0.0.3", 1));

  Listener now("127.0.0.3", first_->Port(), 16);
  ASSERT_TRUE(now.Ok());
  EXPECT_EQ(Outcome(probeHosts({"127.0.0.3"}, port_, kProbeBudget, gauge_)), "reachable");
  EXPECT_EQ(reg_.Text(), kHeader + Series("127.0.0.2", 0) + Series("127.0.0.3", 0));
}

TEST_F(ProbeHostsTest, HostWithAPortIsProbedByItsHostPart) {
  // "127.0.0.4:8140" dials 127.0.0.4 on the probe port; the label keeps the
  // value as configured.
  EXPECT_EQ(Outcome(probeHosts({"127.0.0.2", "127.0.0.4:8140", "[127.0.0.2]:1"}, port_,
                                kProbeBudget, gauge_)),
            "reachable");
  EXPECT_EQ(reg_.Text(), kHeader + Series("127.0.0.2", 0) + Series("127.0.0.4:8140", 0) +
                             Series("[127.0.0.2]:1", 0));
}

// Out of descriptors the probe learns nothing about the hosts: it reports
// the local cause, stops, and records no series (no host was unreachable).
TEST_F(ProbeHostsTest, LocalResourceFailureIsNoOutcome) {
  struct {
    int spare;
    const char* error;
  } cases[] = {
      {0, "epoll_create1: too many open files"},        // not even the loop starts
      {2, "dial tcp 127.0.0.2:"},                       // the loop runs, no socket
  };
  for (const auto& c : cases) {
    std::vector<int> held;
    // Opens descriptors until open fails, which leaves the process at its limit.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    // Gives back the spare ones. With 0 the first call of the loop fails; with 2 the epoll and
    // eventfd descriptors take both, and the probe's own socket call fails.
    for (int k = 0; k < c.spare && !held.empty(); ++k) {
      ::close(held.back());
      held.pop_back();
    }
    auto r = probeHosts({"127.0.0.2", "127.0.0.4"}, port_, kProbeBudget, gauge_);
    // The descriptors are released before the assertions, because a failing ASSERT returns at once
    // and would leave later tests without any.
    for (int fd : held) ::close(fd);
    ASSERT_FALSE(r.has_value()) << c.spare;
    EXPECT_TRUE(r.error().Is(ErrLocal));
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find("too many open files"), std::string::npos) << r.error().Text();
    EXPECT_EQ(reg_.Text(), "") << c.spare;
  }
}

// A thread that cannot start is a local failure too, named by the limit:
// the loop's at one thread a uid, the resolver's at two. In a child
// process, which alone gets the uid and the limit.
TEST_F(ProbeHostsTest, ThreadThatCannotStartIsNoOutcome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take an unused uid";
  struct {
    rlim_t limit;
    std::string error;
  } cases[] = {
      {1, "starting the prober loop: too many processes (limit 1)"},
      {2, "lookup 127.0.0.2: starting the resolver: too many processes (limit 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A uid no process on the machine runs as, so that only ours count.
      const uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 4000);
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(10);
      struct rlimit rl = {c.limit, c.limit};
      if (::setrlimit(RLIMIT_NPROC, &rl) != 0) _exit(11);
      auto r = probeHosts({"127.0.0.2", "127.0.0.4"}, port_, kProbeBudget, gauge_);
      if (r.has_value()) _exit(1);
      if (r.error().Text() != c.error) {
        std::fprintf(stderr, "got: %s\n", r.error().Text().c_str());
        _exit(2);
      }
      if (!r.error().Is(ErrLocal)) _exit(3);
      if (!reg_.Text().empty()) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace checkconnectivity
