#include "checkconnectivity/prober.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "checkconnectivity/fake_listener.h"
#include "util/url.h"

namespace checkconnectivity {
namespace {

using namespace std::chrono_literals;
using testutil::ClosedPort;
using testutil::Listener;

// A prober whose loop runs for the lifetime of the fixture.
class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([this] { runErr_ = prober_.Run(); });
    ASSERT_FALSE(prober_.WaitReady());
  }
  void TearDown() override { StopLoop(); }
  // The joinable check lets a test stop the loop itself and TearDown call this again. The join
  // must come before runErr_ is read, because the loop thread writes it when Run returns.
  void StopLoop() {
    if (loop_.joinable()) {
      prober_.Stop();
      loop_.join();
      EXPECT_FALSE(runErr_) << runErr_.Text();
    }
  }
  Prober prober_;
  util::Error runErr_;
  std::thread loop_;
};

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, port;
  } cases[] = {
      {"host:443", true, "host", "443"},
      {"1.2.3.4:443", true, "1.2.3.4", "443"},
      {"[::1]:443", true, "::1", "443"},
      {"[fe80::1%lo]:80", true, "fe80::1%lo", "80"},
      {":443", true, "", "443"},
      {"host", false, "", ""},
      {"host:", false, "", ""},
      {"::1:443", false, "", ""},
      {"[::1]", false, "", ""},
      {"[::1]443", false, "", ""},
      {"a]:443", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.in, h, p), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(h, c.host) << c.in;
      EXPECT_EQ(p, c.port) << c.in;
      EXPECT_EQ(util::JoinHostPort(h, p), c.in);
    }
  }
}

TEST_F(ProberTest, ListeningPortAnswers_AndTheCloseResets) {
  Listener l("127.0.0.1", 0, 16);
  ASSERT_TRUE(l.Ok());
  auto err = prober_.Probe("127.0.0.1:" + std::to_string(l.Port()), 5s);
  EXPECT_FALSE(err) << err.Text();

  // The handshake completed, then the prober reset the connection: the peer
  // sees a reset, not an orderly close and never data.
  int conn = l.AcceptOne(2s);
  ASSERT_GE(conn, 0);
  char buf[8];
  ssize_t n = ::recv(conn, buf, sizeof buf, 0);
  // Saved before close, which may overwrite errno.
  int recvErr = errno;
  ::close(conn);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(recvErr, ECONNRESET);
}

TEST_F(ProberTest, ClosedPortIsRefused) {
  uint16_t port = ClosedPort("127.0.0.9");
  ASSERT_NE(port, 0);
  auto err = prober_.Probe("127.0.0.9:" + std::to_string(port), 5s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "dial tcp 127.0.0.9:" + std::to_string(port) + ": connect: connection refused");
}

TEST_F(ProberTest, IPv6Literal) {
  Listener l("::1", 0, 16);
  if (!l.Ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto err = prober_.Probe("[::1]:" + std::to_string(l.Port()), 5s);
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(ProberTest, MalformedAddressFails) {
  for (const char* a : {"no-port", "::1:443", ""}) {
    auto err = prober_.Probe(a, 5s);
    ASSERT_TRUE(err) << a;
    // The address is echoed as given, so the empty one yields "dial tcp : invalid address".
    EXPECT_EQ(err.Text(), "dial tcp " + std::string(a) + ": invalid address");
  }
}

TEST_F(ProberTest, SilentHostFailsWithinTheBudget) {
  Listener l("127.0.0.1", 0, 0);
  ASSERT_TRUE(l.Ok());
  l.FillBacklog();
  const auto start = std::chrono::steady_clock::now();
  auto err = prober_.Probe("127.0.0.1:" + std::to_string(l.Port()), 5s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial tcp 127.0.0.1:" + std::to_string(l.Port()) + ": i/o timeout");
  // Twice the 5 s budget, so a slow machine does not fail the test.
  EXPECT_LT(took, 10s);
}

TEST_F(ProberTest, StoppingTheLoopEndsAPendingProbe) {
  Listener l("127.0.0.1", 0, 0);
  ASSERT_TRUE(l.Ok());
  l.FillBacklog();
  util::Error probeErr;
  std::thread probe([&] { probeErr = prober_.Probe("127.0.0.1:" + std::to_string(l.Port()), 60s); });
  // Gives the probe time to become pending before the loop is stopped.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  StopLoop();
  probe.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // far below the 60 s budget
  ASSERT_TRUE(probeErr);

  // Once stopped, probes fail at once instead of hanging.
  Listener open("127.0.0.1", 0, 16);
  // This peer does accept connections, so the failure can only come from the stopped prober.
  auto err = prober_.Probe("127.0.0.1:" + std::to_string(open.Port()), 5s);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("prober not running"), std::string::npos) << err.Text();
  EXPECT_TRUE(prober_.WaitReady());
}

}  // namespace
}  // namespace checkconnectivity
