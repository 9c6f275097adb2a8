#include "shell/runner.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "logger/log_capture.h"
#include "shell/process.h"
#include "shell/split.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

enum class sink_case { capture, show, quiet };

void WriteFile(const fs::path& p, const std::string& text, fs::perms perms) {
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// Points our standard output somewhere else for the lifetime of the object.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutTo() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

enum class Target { file, pipe };

// Runs `command` with Run and returns what it wrote to standard output,
// which is a regular file or a pipe read by another thread.
std::string RunShown(Runner& runner, const std::string& command, Result& result,
                     Target target = Target::file) {
  if (target == Target::file) {
    std::FILE* f = std::tmpfile();
    {
      StdoutTo redirect(fileno(f));
      result = runner.Run(command);
    }
    lseek(fileno(f), 0, SEEK_SET);
    std::string out = ReadFd(fileno(f));
    std::fclose(f);
    return out;
  }
  int fds[2];
  EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
  std::string out;
  std::thread reader([&] { out = ReadFd(fds[0]); });
  {
    StdoutTo redirect(fds[1]);
    close(fds[1]);
    result = runner.Run(command);
  }
  reader.join();
  close(fds[0]);
  return out;
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tw-shell-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    oldCwd_ = fs::current_path();
  }
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }

  std::unique_ptr<Runner> runner_ = NewRunner();
  fs::path dir_;
  std::string oldPath_;
  fs::path oldCwd_;
};

TEST_F(RunnerTest, RunShowsOutputAndReportsExitStatus) {
  for (Target target : {Target::file, Target::pipe}) {
    Result r;
    std::string shown =
        RunShown(*runner_, "/bin/sh -c 'echo out; echo err >&2; exit 4'", r, target);
    EXPECT_EQ(shown, "out\nerr\n");
    EXPECT_EQ(r.Output, "");
    EXPECT_EQ(r.ExitCode(), 4);
    EXPECT_EQ(r.Err.Text(), "exit status 4");
    EXPECT_FALSE(r.Succeeded());
  }
}

TEST_F(RunnerTest, SuccessLeavesNoError) {
  Result r = runner_->Capture("/bin/sh -c 'echo fine'");
  EXPECT_TRUE(r.Succeeded());
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.ExitCode(), 0);
  EXPECT_EQ(r.Output, "fine\n");
  Result q = runner_->Quiet("/bin/sh -c 'echo fine; exit 1'");
  EXPECT_EQ(q.Output, "");
  EXPECT_EQ(q.ExitCode(), 1);
  EXPECT_EQ(q.Err.Text(), "exit status 1");
}

TEST_F(RunnerTest, OutputKeepsTheOrderOfWrites) {
  Result r = runner_->Capture(
      "/bin/sh -c 'for i in 1 2 3 4 5; do echo out$i; echo err$i >&2; done'");
  EXPECT_EQ(r.Output, "out1\nerr1\nout2\nerr2\nout3\nerr3\nout4\nerr4\nout5\nerr5\n");
}

TEST_F(RunnerTest, StandardInputIsEmpty) {
  Result cat = runner_->Capture("cat");
  EXPECT_TRUE(cat.Succeeded()) << cat.Err.Text();
  EXPECT_EQ(cat.Output, "");
  Result read = runner_->Capture("/bin/sh -c 'read line; echo status=$?'");
  EXPECT_EQ(read.Output, "status=1\n");
}

TEST_F(RunnerTest, ProgramNotOnPath) {
  const std::string want = "exec: \"tw-no-such-program\": executable file not found in $PATH";

  Result quiet = runner_->Quiet("tw-no-such-program --flag");
  EXPECT_EQ(quiet.Err.Text(), want);
  EXPECT_EQ(quiet.ExitCode(), 0);
  EXPECT_FALSE(quiet.Succeeded());
  EXPECT_EQ(quiet.Output, "");

  Result capture = runner_->Capture("tw-no-such-program --flag");
  EXPECT_EQ(capture.Err.Text(), want);
  EXPECT_EQ(capture.ExitCode(), 0);
  EXPECT_EQ(capture.Output, want + "\n");

  Result run;
  EXPECT_EQ(RunShown(*runner_, "tw-no-such-program", run), want + "\n");
  EXPECT_EQ(run.Err.Text(), want);
  EXPECT_EQ(run.Output, "");
}

TEST_F(RunnerTest, ProgramThatCannotBeStarted) {
  WriteFile(dir_ / "not-executable", "#!/bin/sh\necho no\n", fs::perms::owner_read);
  WriteFile(dir_ / "no-interpreter", "#!/tw/nowhere/sh\necho no\n", fs::perms::owner_all);
  struct {
    std::string command;
    std::string err;
  } cases[] = {
      {"/tw/nowhere/prog", "fork/exec /tw/nowhere/prog: no such file or directory"},
      {(dir_ / "not-executable").string(),
       "fork/exec " + (dir_ / "not-executable").string() + ": permission denied"},
      {(dir_ / "no-interpreter").string(),
       "fork/exec " + (dir_ / "no-interpreter").string() + ": no such file or directory"},
      {dir_.string(), "fork/exec " + dir_.string() + ": permission denied"},
      {"''", "exec: \"\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    Result r = runner_->Capture(c.command);
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(r.Output, c.err + "\n");
    EXPECT_EQ(r.ExitCode(), 0);
  }
}

TEST_F(RunnerTest, ArgumentWithNulByteIsRefused) {
  std::string line = "/bin/echo " + QuoteArg(std::string("a\0b", 3));
  Result r = runner_->Capture(line);
  EXPECT_EQ(r.Err.Text(), "fork/exec /bin/echo: argument 1 contains a NUL byte");
}

TEST_F(RunnerTest, SignalsAreDescribed) {
  struct {
    const char* name;
    const char* err;
  } cases[] = {
      {"KILL", "signal: killed"},
      {"TERM", "signal: terminated"},
      {"HUP", "signal: hangup"},
      {"SEGV", "signal: segmentation fault"},
      {"USR1", "signal: user defined signal 1"},
      {"ALRM", "signal: alarm clock"},
  };
  for (const auto& c : cases) {
    Result r = runner_->Quiet(std::string("/bin/sh -c 'kill -") + c.name + " $$'");
    EXPECT_EQ(r.Err.Text(), c.err);
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_FALSE(r.Succeeded());
  }
}

TEST_F(RunnerTest, ArgumentsArriveAsSplit) {
  fs::current_path(dir_);
  WriteFile(dir_ / "a", "", fs::perms::owner_all);
  WriteFile(dir_ / "b", "", fs::perms::owner_all);
  Result r = runner_->Capture(
      "/bin/sh -c 'printf \"[%s]\\n\" \"$@\"' sh * ? [ab] 'a message with blanks' \"x  y\" ''");
  EXPECT_EQ(r.Output, "[*]\n[?]\n[[ab]]\n[a message with blanks]\n[x  y]\n[]\n");
}

TEST_F(RunnerTest, RefusedLineStartsNothing) {
  fs::current_path(dir_);
  for (const std::string line : {"touch made | cat", "touch made > out", "touch made; true",
                                  "touch made $(true)", "touch made 'unterminated"}) {
    Result run;
    EXPECT_EQ(RunShown(*runner_, line, run), "") << line;
    EXPECT_THAT(run.Err.Text(), HasSubstr("cannot split command line")) << line;
    EXPECT_EQ(run.ExitCode(), 0);
    Result capture = runner_->Capture(line);
    EXPECT_EQ(capture.Output, "");
    EXPECT_EQ(capture.Err.Text(), run.Err.Text());
  }
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  Result empty = runner_->Quiet("   ");
  EXPECT_EQ(empty.Err.Text(), "cannot split command line: empty command");
}

TEST_F(RunnerTest, PathIsReadAtEachCall) {
  fs::create_directories(dir_ / "one");
  fs::create_directories(dir_ / "two");
  WriteFile(dir_ / "one" / "tw-tool", "#!/bin/sh\necho one\n", fs::perms::owner_read);
  WriteFile(dir_ / "two" / "tw-tool", "#!/bin/sh\necho two $1\n", fs::perms::owner_all);

  EXPECT_FALSE(runner_->Quiet("tw-tool").Succeeded());
  // The non-executable file in the first directory is passed over.
  setenv("PATH", ((dir_ / "one").string() + ":" + (dir_ / "two").string()).c_str(), 1);
  Result r = runner_->Capture("tw-tool 'x y'");
  EXPECT_TRUE(r.Succeeded()) << r.Err.Text();
  EXPECT_EQ(r.Output, "two x y\n");

  // Relative directories are never searched.
  fs::current_path(dir_ / "two");
  for (const char* path : {".", "", ":", "two", "/nonexistent:"}) {
    setenv("PATH", path, 1);
    EXPECT_THAT(runner_->Capture("tw-tool").Err.Text(), HasSubstr("not found in $PATH")) << path;
  }
  unsetenv("PATH");
  EXPECT_THAT(runner_->Capture("tw-tool").Err.Text(), HasSubstr("not found in $PATH"));
  EXPECT_TRUE(runner_->Capture("./tw-tool").Succeeded());
}

TEST_F(RunnerTest, ChildGetsEnvironmentAndWorkingDirectory) {
  fs::current_path(dir_);
  setenv("TW_CHILD_VAR", "from parent", 1);
  Result r = runner_->Capture("/bin/sh -c 'echo \"$TW_CHILD_VAR\"; pwd'");
  EXPECT_EQ(r.Output, "from parent\n" + fs::canonical(dir_).string() + "\n");
  unsetenv("TW_CHILD_VAR");
}

TEST_F(RunnerTest, NoDescriptorLeaksIntoChild) {
  int plain = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(plain, 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Result r = runner_->Capture("/bin/sh -c 'ls /proc/$$/fd'");
  EXPECT_EQ(r.Output, "0\n1\n2\n");
  r = runner_->Capture("/bin/sh -c 'readlink /proc/$$/fd/0'");
  EXPECT_EQ(r.Output, "/dev/null\n");
  close(plain);
  close(p[0]);
  close(p[1]);
}

// Both ways of starting a child (posix_spawn, and fork and exec where the C
// library cannot close descriptors in the child) give it the same start:
// only 0-2 with input from /dev/null, an empty mask, SIGPIPE at its default,
// and the same start failures.
TEST_F(RunnerTest, BothStartMethodsGiveTheSameStart) {
  int plain = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(plain, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  for (SpawnWith with : {SpawnWith::Default, SpawnWith::ForkExec}) {
    SCOPED_TRACE(with == SpawnWith::Default ? "default" : "fork and exec");
    auto out = MakePipe();
    ASSERT_TRUE(out.has_value());
    auto pid = Spawn("/bin/sh", {"/bin/sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"},
                     out->Write.get(), out->Write.get(), with);
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
    out->Write.reset();
    std::string shown = ReadFd(out->Read.get());
    EXPECT_TRUE(Wait(*pid).success());
    EXPECT_EQ(shown, "0\n1\n2\n/dev/null\n");

    // The mask as the started program finds it: read by that program itself,
    // not by a shell, which blocks every signal for moments while it waits
    // for its own children.
    out = MakePipe();
    ASSERT_TRUE(out.has_value());
    pid = Spawn("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                out->Write.get(), out->Write.get(), with);
    ASSERT_TRUE(pid.has_value()) << pid.error().Text();
    out->Write.reset();
    shown = ReadFd(out->Read.get());
    EXPECT_TRUE(Wait(*pid).success());
    std::uint64_t blocked = 1, ignored = 0;
    ASSERT_EQ(std::sscanf(shown.c_str(), "SigBlk: %lx SigIgn: %lx", &blocked, &ignored), 2)
        << shown;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & (1u << (SIGPIPE - 1)), 0u) << shown;

    auto missing = Spawn("/tw/nowhere/prog", {"prog"}, out->Read.get(), out->Read.get(), with);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "fork/exec /tw/nowhere/prog: no such file or directory");
  }
  sigaction(SIGPIPE, &old, nullptr);
  close(plain);
}

TEST_F(RunnerTest, ChildStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ignore, &old);
  Result run;
  // Run blocks SIGPIPE in the caller while it writes; the child starts with
  // an empty mask and SIGPIPE at its default.
  std::string shown = RunShown(*runner_, "grep -E '^Sig(Ign|Blk)' /proc/self/status", run);
  sigaction(SIGPIPE, &old, nullptr);
  std::uint64_t blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(shown.c_str(), "SigBlk: %lx SigIgn: %lx", &blocked, &ignored), 2) << shown;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1u << (SIGPIPE - 1)), 0u) << shown;
}

TEST_F(RunnerTest, NoZombieIsLeft) {
  runner_->Quiet("/bin/true");
  runner_->Quiet("/bin/false");
  runner_->Capture("/bin/sh -c 'kill -KILL $$'");
  Result r;
  RunShown(*runner_, "/bin/echo x", r);
  runner_->Quiet("tw-no-such-program");
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A background process left holding the output does not keep the call
// waiting: once the child has ended, what it wrote is read and the call
// returns. (Were it waited for, this test would hang for the sleep.)
TEST_F(RunnerTest, BackgroundProcessHoldingTheOutputIsNotWaitedFor) {
  const std::string pidFile = (dir_ / "bg.pid").string();
  for (sink_case c : {sink_case::capture, sink_case::show, sink_case::quiet}) {
    std::string line = "/bin/sh -c 'sleep 1000 & echo $! > " + pidFile +
                       "; head -c 300000 /dev/zero | tr \"\\0\" x; echo; echo last; exit 3'";
    Result r;
    std::string shown;
    if (c == sink_case::capture) r = runner_->Capture(line);
    if (c == sink_case::show) shown = RunShown(*runner_, line, r, Target::pipe);
    if (c == sink_case::quiet) r = runner_->Quiet(line);
    pid_t bg = std::stoi(ReadFile(pidFile));
    EXPECT_EQ(kill(bg, 0), 0) << "the background process is still running";
    kill(bg, SIGKILL);
    EXPECT_EQ(r.ExitCode(), 3);
    EXPECT_EQ(r.Err.Text(), "exit status 3");
    // Everything the child wrote before it ended arrived.
    std::string want = std::string(300000, 'x') + "\nlast\n";
    if (c == sink_case::capture) {
      EXPECT_TRUE(r.Output == want) << r.Output.size();
    }
    if (c == sink_case::show) {
      EXPECT_TRUE(shown == want) << shown.size();
    }
  }
}

// Without a pidfd the runner asks Ended whether the child is gone: it says
// so only once the child has ended, and leaves it for Wait to reap.
TEST_F(RunnerTest, EndedLooksWithoutReaping) {
  const std::string gate = (dir_ / "gate").string();
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  auto out = MakePipe();
  ASSERT_TRUE(out.has_value());
  auto pid = Spawn("/bin/sh", {"/bin/sh", "-c", "read x < " + gate + "; exit 7"},
                   out->Write.get(), out->Write.get());
  ASSERT_TRUE(pid.has_value());
  EXPECT_FALSE(Ended(*pid));  // blocked until the gate is opened
  int writer = open(gate.c_str(), O_WRONLY);  // waits for the child's open
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(Ended(*pid));  // it has not read end of file yet
  close(writer);
  while (!Ended(*pid)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(Ended(*pid));
  ExitStatus end = Wait(*pid);
  EXPECT_EQ(end.status(), 7);
  EXPECT_EQ(end.Err().Text(), "exit status 7");
}

// An ending process passes its signal on to the running children, kills
// one that does not end within the grace period, and starts nothing more;
// the calls that ran them never return. (In a child process of the test:
// all of this is for good.)
TEST_F(RunnerTest, StopChildrenPassesTheSignalOnThenKills) {
  auto scenario = [this] {
    logger::LogCapture log;
    // Two children at once: one ends on SIGTERM, one ignores it.
    auto start = [this](const std::string& body, const char* pidFile) {
      std::string path = (dir_ / pidFile).string();
      std::thread([this, body, path] {
        runner_->Quiet("/bin/sh -c " + QuoteArg(body + "echo $$ > " + path + "; exec sleep 1000"));
        _exit(10);  // a call returned
      }).detach();
      while (ReadFile(path).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return static_cast<pid_t>(std::stoi(ReadFile(path)));
    };
    pid_t term = start("", "one");
    pid_t ignoring = start("trap '' TERM; ", "two");
    StopChildren(SIGTERM, std::chrono::milliseconds(300));
    // Both have ended (reaped, or zombies until their caller reaps them).
    for (pid_t pid : {term, ignoring}) {
      std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      if (!stat.empty() && stat.find(") Z ") == std::string::npos) _exit(1);
    }
    std::string records = log.Text();
    if (std::count(records.begin(), records.end(), '\n') != 1) _exit(2);
    if (records.find("msg=\"the command did not end in time, killing it\" pid=" +
                     std::to_string(ignoring) + " waited_seconds=0\n") == std::string::npos) {
      _exit(3);
    }
    Result after = runner_->Quiet("/bin/true");
    if (after.Err.Text() != "fork/exec /bin/true: operation canceled") _exit(4);
    _exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

// End of output is not the end of the child: its status is still waited for.
TEST_F(RunnerTest, ChildThatClosesItsOutputIsWaitedFor) {
  Result r = runner_->Capture("/bin/sh -c 'echo bye; exec >&- 2>&-; sleep 0.3; exit 3'");
  EXPECT_EQ(r.Output, "bye\n");
  EXPECT_EQ(r.ExitCode(), 3);
}

TEST_F(RunnerTest, BinaryOutputPassesUnchanged) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(1);
  for (char& c : data) c = static_cast<char>(rng());
  WriteFile(dir_ / "blob", data, fs::perms::owner_all);
  std::string cat = "cat " + QuoteArg((dir_ / "blob").string());

  Result captured = runner_->Capture(cat);
  EXPECT_TRUE(captured.Succeeded());
  EXPECT_TRUE(captured.Output == data) << "captured " << captured.Output.size() << " bytes";
  for (Target target : {Target::file, Target::pipe}) {
    Result run;
    std::string shown = RunShown(*runner_, cat, run, target);
    EXPECT_TRUE(run.Succeeded());
    EXPECT_TRUE(shown == data) << "shown " << shown.size() << " bytes";
  }
  EXPECT_TRUE(runner_->Quiet(cat).Succeeded());
}

// A failing standard output is not the child's failure: the child is
// drained to its end (it never dies of SIGPIPE because of us), its exit
// status is the outcome, and one WARN record says what could not be shown.
TEST_F(RunnerTest, StandardOutputFailureLeavesTheOutcomeToTheChild) {
  int closedPipe[2];
  ASSERT_EQ(pipe2(closedPipe, O_CLOEXEC), 0);
  close(closedPipe[0]);
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);  // as a closed stdout is kept
  ASSERT_GE(readOnly, 0);
  struct {
    int out;
    std::string command;
    std::int64_t code;
    std::string warned;
  } cases[] = {
      {closedPipe[1], "/bin/echo hi", 0, "write /dev/stdout: broken pipe"},
      // Far more than a pipe holds: still read to its end, and `head`'s own
      // status (0) is the outcome, not a SIGPIPE.
      {closedPipe[1], "head -c 10485760 /dev/zero", 0, "write /dev/stdout: broken pipe"},
      {closedPipe[1], "/bin/sh -c 'echo hi; exit 3'", 3, "write /dev/stdout: broken pipe"},
      {full, "head -c 1000000 /dev/zero", 0, "write /dev/stdout: no space left on device"},
      {readOnly, "/bin/echo hi", 0, "write /dev/stdout: bad file descriptor"},
  };
  for (const auto& c : cases) {
    logger::LogCapture log;
    Result r;
    {
      StdoutTo redirect(c.out);
      r = runner_->Run(c.command);
    }
    EXPECT_EQ(r.ExitCode(), c.code) << c.command;
    EXPECT_EQ(r.Err.Text(), c.code ? "exit status " + std::to_string(c.code) : "") << c.command;
    std::string records = log.Text();
    EXPECT_THAT(records, HasSubstr("level=WARN"));
    EXPECT_THAT(records, HasSubstr("error=\"" + c.warned + "\"\n")) << c.command;
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << records;
  }
  close(closedPipe[1]);
  close(full);
  close(readOnly);
}

}  // namespace
}  // namespace shell
