#include "interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "logger/logger.h"

namespace interrupt {
namespace {

using namespace std::chrono_literals;

// Death tests start a fresh copy of this program per case, so each case sees
// the process-wide facility as it is at start.
class InterruptDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A signal ignored on entry stays ignored (nohup, a shell's background
    // job), and a test that sends it would then wait for ever: the tests
    // start from the default, whatever ran them.
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
  }
};

void Say(const char* text) {
  // Flushed at once, so the text is out even if a signal ends the process right after.
  std::fputs(text, stderr);
  std::fflush(stderr);
}

// Blocks the way the workflow blocks in a child program, until the process
// is ended from elsewhere.
[[noreturn]] void Block() {
  for (;;) std::this_thread::sleep_for(1s);
}

TEST_F(InterruptDeathTest, ArmedSignalRunsTheCleanupAndExitsWith128PlusSignal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    EXPECT_EXIT(
        {
          Cleanup c([] { Say("cleanup ran\n"); });
          ::kill(::getpid(), sig);
          Block();
        },
        ::testing::ExitedWithCode(128 + sig),
        "interrupted, cleaning up before exiting.*cleanup ran")
        << "signal " << sig;
  }
}

// A cleanup that passes the signal on learns which one it was; run by its
// owner it gets 0.
TEST_F(InterruptDeathTest, ACleanupCanTakeTheSignal) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    EXPECT_EXIT(
        {
          Cleanup c([](int got) { Say(("cleanup got " + std::to_string(got) + "\n").c_str()); });
          ::kill(::getpid(), sig);
          Block();
        },
        ::testing::ExitedWithCode(128 + sig), "cleanup got " + std::to_string(sig) + "\n")
        << "signal " << sig;
  }
  EXPECT_EXIT(
      {
        Cleanup c([](int got) { Say(("cleanup got " + std::to_string(got) + "\n").c_str()); });
        c.Run();
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "^cleanup got 0\n$");
}

TEST_F(InterruptDeathTest, TheSignalIsNamedInTheRecord) {
  // The text form is chosen explicitly, with standard error as the output, because the pattern
  // looks for its key=value style. SIGHUP is 1, hence status 129.
  EXPECT_EXIT(
      {
        logger::InitLogger(nullptr, false);
        Cleanup c([] {});
        ::kill(::getpid(), SIGHUP);
        Block();
      },
      ::testing::ExitedWithCode(129), "signal=SIGHUP");
}

TEST_F(InterruptDeathTest, AfterRunTheSignalTakesItsDefaultCourse) {
  // The anchored pattern also proves that the cleanup ran once and that no "interrupted" record
  // was logged, since the watcher found nothing armed.
  EXPECT_EXIT(
      {
        Cleanup c([] { Say("cleanup ran\n"); });
        c.Run();
        Say("after run\n");
        ::kill(::getpid(), SIGTERM);
        Block();
      },
      ::testing::KilledBySignal(SIGTERM), "^cleanup ran\nafter run\n$");
}

TEST_F(InterruptDeathTest, DisarmedTheSignalTakesItsDefaultCourse) {
  EXPECT_EXIT(
      {
        {
          Cleanup c([] { Say("cleanup ran\n"); });
        }
        ::kill(::getpid(), SIGINT);
        Block();
      },
      ::testing::KilledBySignal(SIGINT), "^$");
}

TEST_F(InterruptDeathTest, ASignalDuringTheOwnersRunWaitsForItThenExits) {
  EXPECT_EXIT(
      {
        Cleanup c([] {
          ::kill(::getpid(), SIGTERM);
          // Gives the watcher time to read the signal while the owner's run is still under way; it
          // must then wait, and end the process with 128 + 15 = 143 once this function returns.
          std::this_thread::sleep_for(200ms);
          Say("cleanup finished\n");
        });
        c.Run();
        Block();
      },
      ::testing::ExitedWithCode(143), "^cleanup finished\n$");
}

TEST_F(InterruptDeathTest, TheOwnerDoesNotRunTheCleanupAgainWhileTheSignalRunsIt) {
  EXPECT_EXIT(
      {
        Cleanup c([] {
          Say("cleanup started\n");
          // Longer than the owner's 100 ms sleep below, so c.Run() is called while the watcher is
          // still in here. If Run returned, "owner ran it too" would follow and break the anchored
          // end of the pattern.
          std::this_thread::sleep_for(300ms);
          Say("cleanup finished\n");
        });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(100ms);  // the watcher has started it
        c.Run();                             // waits for the end
        Say("owner ran it too\n");
        Block();
      },
      ::testing::ExitedWithCode(143), "cleanup started\ncleanup finished\n$");
}

TEST_F(InterruptDeathTest, LeavingTheScopeWhileTheSignalRunsTheCleanupWaits) {
  EXPECT_EXIT(
      {
        {
          Cleanup c([] {
            // Outlasts the 100 ms before the scope ends, so the destructor meets a running
            // cleanup. Without its wait the child would print "left the scope" and exit with 0.
            std::this_thread::sleep_for(300ms);
            Say("cleanup finished\n");
          });
          ::kill(::getpid(), SIGTERM);
          std::this_thread::sleep_for(100ms);
        }
        Say("left the scope\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(143), "cleanup finished\n$");
}

TEST_F(InterruptDeathTest, AnIgnoredSignalStaysIgnored) {
  // The signal must be ignored before the Cleanup is made, because dispositions are looked at on
  // the first arming. The sleep leaves time for a cleanup that should not run to show itself.
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);  // as under nohup
        Cleanup c([] { Say("cleanup ran\n"); });
        ::kill(::getpid(), SIGHUP);
        std::this_thread::sleep_for(200ms);
        Say("still here\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^still here\n$");
}

TEST_F(InterruptDeathTest, ArmingTwiceAborts) {
  EXPECT_DEATH(
      {
        Cleanup a([] {});
        Cleanup b([] {});
      },
      "another cleanup is armed");
}

// The first Run disarms and the second finds nothing armed, yet both call the function, so the
// count is 2.
TEST(InterruptTest, RunRunsTheFunctionEveryTimeAndDisarmsAtTheFirst) {
  int runs = 0;
  Cleanup c([&] { ++runs; });
  EXPECT_TRUE(c.Armed());
  c.Run();
  EXPECT_FALSE(c.Armed());
  c.Run();
  EXPECT_EQ(runs, 2);
}

TEST(InterruptTest, ArmAgainAfterDisarm) {
  {
    // After the explicit Disarm the destructor disarms once more, which does nothing because this
    // object is no longer the owner. Had the slot stayed taken, arming b would abort.
    Cleanup a([] {});
    a.Disarm();
    EXPECT_FALSE(a.Armed());
  }
  Cleanup b([] {});
  EXPECT_TRUE(b.Armed());
}

}  // namespace
}  // namespace interrupt
