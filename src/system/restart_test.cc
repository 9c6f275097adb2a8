/*
 * Checks the restart scan from its text parsers up to its log output. The parsers run on literal
 * strings, mostly in tables of input and expected result. The scan itself runs on a ProcTree, a
 * temporary directory filled with just the files the scan opens, so its outcome does not depend on
 * the processes of the host. The logging tests build a RestartScan by hand and compare the
 * captured text, which separates them from the scanning code.
 */
#include "system/restart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logger/log_capture.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::string>;

TEST(IsSystemCodePath, Table) {
  // Paths that match come first, then near misses: the right names below the wrong parent,
  // directories without a file, and mapping names that are no absolute path.
  struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libssl.so.3", true},
      {"/usr/lib64/libz.so.1", true},
      {"/usr/libexec/openssh/sftp-server", true},
      {"/usr/bin/python3.11", true},
      {"/usr/sbin/sshd", true},
      {"/usr/local/bin/tool", true},
      {"/usr/local/lib/libx.so", true},
      {"/usr/local/lib64/deep/libx.so", true},
      {"/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/bin/bash", true},
      {"/sbin/init", true},
      {"/opt/app/lib/libapp.so", true},
      {"/tmp/libz.so.1", false},
      {"/dev/shm/code", false},
      {"/run/user/0/x.so", false},
      {"/usr/share/locale/locale-archive", false},
      {"/usr/local/share/x.so", false},
      {"/usr/local/libfoo", false},  // a file, not a directory
      {"/home/u/bin/tool", false},
      {"/var/lib/x.so", false},
      {"/usr/lib", false},
      {"/bin", false},
      {"memfd:jit", false},
      {"[vdso]", false},
      {"", false},
  };
  // The path is added to the message because the loop shares one expectation, and a failure would
  // not show which row it came from.
  for (const auto& c : cases) EXPECT_EQ(isSystemCodePath(c.path), c.want) << c.path;
}

TEST(ReplacedMappings, OnlyReplacedCodeUnderSystemDirectories) {
  // One maps text holds every case, so the test also shows that a skipped line does not disturb
  // the ones after it. The last line has no newline, which covers the end of the text.
  const std::string maps =
      "55d0c0a00000-55d0c0a20000 r--p 00000000 08:01 1311      /usr/sbin/nginx (deleted)\n"
      "55d0c0a20000-55d0c0b00000 r-xp 00020000 08:01 1311      /usr/sbin/nginx (deleted)\n"
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0         [heap]\n"
      "7f0000000000-7f0000100000 r--p 00000000 08:01 2001      "
      "/usr/lib/x86_64-linux-gnu/libssl.so.3 (deleted)\n"
      "7f0000100000-7f0000200000 r-xp 00100000 08:01 2001      "
      "/usr/lib/x86_64-linux-gnu/libssl.so.3 (deleted)\n"
      "7f0000200000-7f0000300000 r-xp 00000000 08:01 2002      "
      "/usr/lib/x86_64-linux-gnu/libc.so.6\n"
      // Data only: the library's code was never mapped from here.
      "7f0000300000-7f0000310000 r--p 00000000 08:01 2003      "
      "/usr/lib/x86_64-linux-gnu/gconv/gconv-modules.cache (deleted)\n"
      "7f0000310000-7f0000320000 rw-p 00000000 08:01 2004      /usr/lib/locale/C.utf8 (deleted)\n"
      "7f0000400000-7f0000410000 r-xp 00000000 00:1f 3001      /tmp/libz.so.1 (deleted)\n"
      "7f0000410000-7f0000420000 r-xp 00000000 00:1a 3002      /dev/shm/jit (deleted)\n"
      "7f0000420000-7f0000430000 r-xp 00000000 00:1b 3003      /run/x/helper.so (deleted)\n"
      "7f0000430000-7f0000440000 r-xs 00000000 00:01 3004      /memfd:jit (deleted)\n"
      "7f0000440000-7f0000450000 r-xp 00000000 08:01 3005      /opt/my app/lib/libapp.so (deleted)\n"
      "7f0000450000-7f0000460000 r-xp 00000000 08:01 3006      /usr/libexec/helper (deleted)\n"
      "7f0000460000-7f0000470000 rw-s 00000000 00:01 3007      /SYSV00000000 (deleted)\n"
      "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0         [stack]\n"
      "7ffc00100000-7ffc00102000 r-xp 00000000 00:00 0         [vdso]\n"
      // A line cut short, and one with no path.
      "7f0000500000-7f0000510000 r-xp (deleted)\n"
      "7f0000520000-7f0000530000 r-xp 00000000 00:00 0 (deleted)";
  Files files;
  replacedMappings(maps, files);
  // The order is that of the text, since replacedMappings does not sort. nginx and libssl appear
  // once each because only their r-xp line counts; their r--p line is passed over.
  EXPECT_EQ(files, (Files{"/usr/sbin/nginx", "/usr/lib/x86_64-linux-gnu/libssl.so.3",
                          "/opt/my app/lib/libapp.so", "/usr/libexec/helper"}));
}

// The hybrid rows put the systemd line before and after "0::/" to show that its position does not
// matter. In the row with other controllers only, a service is present in the path but must not be
// used.
TEST(ServiceFromCgroup, Table) {
  struct {
    const char* name;
    const char* cgroup;
    const char* want;
  } cases[] = {
      {"unified", "0::/system.slice/nginx.service\n", "nginx.service"},
      {"unified, nested", "0::/system.slice/system-getty.slice/getty@tty1.service\n",
       "getty@tty1.service"},
      {"unified, below the service", "0::/system.slice/docker.service/payload\n",
       "docker.service"},
      {"user manager", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n",
       "user@1000.service"},
      {"session scope", "0::/user.slice/user-0.slice/session-3.scope\n", ""},
      {"root", "0::/\n", ""},
      {"hybrid",
       "12:memory:/system.slice/cron.service\n1:name=systemd:/system.slice/cron.service\n"
       "0::/\n",
       "cron.service"},
      {"hybrid, name=systemd last", "0::/\n1:name=systemd:/system.slice/ssh.service\n",
       "ssh.service"},
      {"legacy, other controllers only", "4:cpu,cpuacct:/system.slice/ssh.service\n", ""},
      {"no trailing newline", "0::/system.slice/ssh.service", "ssh.service"},
      {"bare .service component", "0::/.service/x\n", ""},
      {"empty", "", ""},
      {"garbage", "not a cgroup file\n", ""},
  };
  // The C string literals become string views here, so the empty row tests a view of length zero.
  for (const auto& c : cases) EXPECT_EQ(serviceFromCgroup(c.cgroup), c.want) << c.name;
}

// In the second row the command itself holds ")", so only a search from the right finds the end of
// the name and reads 1 as the parent. In the third the number runs up to the end of the text, with
// no space after it.
TEST(ParentFromStat, Table) {
  struct {
    const char* stat;
    pid_t want;
  } cases[] = {
      {"4242 (sleep) S 17 4242 17 0 -1 4194304 ...", 17},
      {"4242 (a) b (c) ) R 1 4242", 1},  // the command holds ") "
      {"4242 (x) S 99", 99},
      {"4242 (x) S", -1},
      {"4242 (x) S abc 1", -1},
      {"4242 (x) S -5 1", -1},
      {"4242 x S 17", -1},
      {"", -1},
  };
  // The "-5" row does parse as a number and is turned into -1 afterwards, so callers see a single
  // failure value.
  for (const auto& c : cases) EXPECT_EQ(parentFromStat(c.stat), c.want) << c.stat;
}

// A directory laid out like /proc, with only the files the scan reads.
class ProcTree {
 public:
  ProcTree() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string that lives until the
    // call returns.
    std::string tmpl = (fs::temp_directory_path() / "restart_test.XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
  }
  // remove_all deletes symbolic links without following them, so the exe links cannot lead it to
  // real programs.
  ~ProcTree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

  // The tests fill this with designated initializers, which must follow the order of declaration;
  // moving a field breaks them. The defaults describe a process with parent 1, in no service and
  // with nothing replaced, so a test names only what matters to it.
  struct Proc {
    int pid;
    int ppid = 1;
    std::string comm = "daemon";
    std::string cgroup = "0::/\n";
    std::string maps;
    std::string exe = "/usr/sbin/daemon";  // empty: none (a kernel thread)
  };
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the scan reads them.
  void Add(const Proc& p) const {
    fs::path dir = root_ / std::to_string(p.pid);
    fs::create_directories(dir);
    std::ofstream(dir / "comm") << p.comm << "\n";
    std::ofstream(dir / "cgroup") << p.cgroup;
    std::ofstream(dir / "maps") << p.maps;
    // Pid 100 running nginx gives "100 (nginx) S 1 1 1 0", where the first number after the state
    // is the parent.
    std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") S " << p.ppid << " 1 1 0";
    // The target need not exist, because the scan reads only the text of the link. That is how a
    // path ending in " (deleted)" can be planted.
    if (!p.exe.empty()) fs::create_symlink(p.exe, dir / "exe");
  }
  fs::path Dir(int pid) const { return root_ / std::to_string(pid); }

 private:
  fs::path root_;
};

// The newline at the end lets a test build a longer maps text by adding results together.
std::string mapping(const std::string& perms, const std::string& path) {
  return "7f0000000000-7f0000100000 " + perms + " 00000000 08:01 77    " + path + "\n";
}

const std::string kSsl = "/usr/lib/x86_64-linux-gnu/libssl.so.3";

TEST(ScanRestartNeeded, GroupsStaleProcessesByUnit) {
  ProcTree proc;
  // Fixed instead of the real pid, so that the tree can hold an entry for the scanner itself and a
  // child of it.
  const int self = 500;
  const std::string stale = mapping("r-xp", kSsl + " (deleted)");
  const std::string fresh = mapping("r-xp", kSsl);
  // The same library is mapped once intact and once replaced; a single replaced mapping is enough
  // to report the process.
  proc.Add({.pid = 100, .comm = "nginx", .cgroup = "0::/system.slice/nginx.service\n",
            .maps = fresh + stale, .exe = "/usr/sbin/nginx"});
  // Only its executable was replaced.
  proc.Add({.pid = 101, .comm = "nginx", .cgroup = "0::/system.slice/nginx.service\n",
            .maps = fresh, .exe = "/usr/sbin/nginx (deleted)"});
  // Two replaced libraries in a session scope: this covers both the sorted file list and the label
  // for a process outside a service.
  proc.Add({.pid = 200, .comm = "sleep", .cgroup = "0::/user.slice/user-0.slice/session-1.scope\n",
            .maps = stale + mapping("r-xp", "/usr/lib/x86_64-linux-gnu/libz.so.1 (deleted)"),
            .exe = "/usr/bin/sleep"});
  // The pids line and "0::/" name no service, so cron.service can only come from the systemd line.
  proc.Add({.pid = 300, .cgroup = "12:pids:/\n1:name=systemd:/system.slice/cron.service\n0::/\n",
            .maps = stale});
  proc.Add({.pid = 301, .cgroup = "0::/system.slice/clean.service\n", .maps = fresh});
  // Replaced files outside the system directories.
  proc.Add({.pid = 302,
            .cgroup = "0::/system.slice/tmp.service\n",
            .maps = mapping("r-xp", "/tmp/libz.so.1 (deleted)") +
                    mapping("r-xp", "/memfd:jit (deleted)") +
                    mapping("r--p", kSsl + " (deleted)"),
            .exe = "/tmp/prog (deleted)"});
  // A kernel thread: no executable, nothing mapped.
  proc.Add({.pid = 2, .comm = "kthreadd", .maps = "", .exe = ""});
  // This program and its child.
  proc.Add({.pid = self, .maps = stale});
  // Its mapping is stale like the others, so nothing but the parent in its stat file keeps it out
  // of the result.
  proc.Add({.pid = 501, .ppid = self, .maps = stale});
  // Vanished between reading its maps and its cgroup.
  proc.Add({.pid = 600, .maps = stale});
  // The maps file still shows a stale library, so the scan gets as far as the cgroup before it
  // gives up on this process.
  fs::remove(proc.Dir(600) / "cgroup");
  // Its maps cannot be read (here: not a regular file); its executable is fine.
  proc.Add({.pid = 601, .maps = ""});
  fs::remove(proc.Dir(601) / "maps");
  // The exe link is still checked and carries no mark, so 601 must not be reported.
  fs::create_directory(proc.Dir(601) / "maps");
  // Not processes.
  fs::create_directories(fs::path(proc.root()) / "sys");
  // The link leads to a real process directory, so it has to be rejected by its name.
  fs::create_symlink("500", fs::path(proc.root()) / "self");
  // Begins with digits, which catches a parser that accepts a leading number and ignores the rest.
  std::ofstream(fs::path(proc.root()) / "12ab") << "";

  auto scan = ScanRestartNeeded(proc.root(), self);
  ASSERT_TRUE(scan.has_value());
  // Each process is flattened to one string, so a mismatch prints readable text.
  std::vector<std::string> got;
  for (const StaleProcess& p : scan->Processes) {
    std::string files;
    for (const std::string& f : p.Files) files += " " + f;
    got.push_back(std::to_string(p.Pid) + " " + p.Unit + ":" + files);
  }
  // Pids 2, 301, 302, 500, 501, 600 and 601 are in the tree but must be absent here.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "100 nginx.service: " + kSsl,
                     "101 nginx.service: /usr/sbin/nginx",
                     "200 outside a service (sleep): /usr/lib/x86_64-linux-gnu/libssl.so.3 "
                     "/usr/lib/x86_64-linux-gnu/libz.so.1",
                     "300 cron.service: " + kSsl,
                 }));
  // nginx.service stands for both 100 and 101.
  EXPECT_EQ(scan->Units(), (std::vector<std::string>{"cron.service", "nginx.service",
                                                     "outside a service (sleep)"}));
}

TEST(ScanRestartNeeded, CleanAndUnlistable) {
  ProcTree proc;
  proc.Add({.pid = 1, .cgroup = "0::/init.scope\n", .maps = mapping("r-xp", kSsl)});
  auto scan = ScanRestartNeeded(proc.root(), 42);
  ASSERT_TRUE(scan.has_value());
  // A tree that was listed but holds nothing stale gives a scan without processes, while the
  // missing directory below gives no scan at all. Callers can tell the two apart.
  EXPECT_TRUE(scan->Processes.empty());
  EXPECT_TRUE(scan->Units().empty());

  EXPECT_FALSE(ScanRestartNeeded(proc.root() + "/missing", 42).has_value());
}

TEST(LogRestartNeeded, OneWarningNamingTheUnits) {
  RestartScan none;
  {
    // Debug entries are captured in this mode too, as the last block shows, so the empty text
    // rules out both levels.
    logger::LogCapture log(true);
    LogRestartNeeded(none);
    EXPECT_EQ(log.Text(), "");
  }

  RestartScan scan;
  // The units come unsorted and b.service comes twice, so the expected text proves both the
  // sorting and the merging.
  scan.Processes = {{10, "b.service", {"/usr/lib/libb.so"}},
                    {11, "a.service", {"/usr/bin/a", "/usr/lib/liba.so"}},
                    {12, "b.service", {"/usr/lib/libb.so"}},
                    {13, "outside a service (sleep)", {"/usr/lib/libz.so.1"}}};
  {
    logger::LogCapture log;
    LogRestartNeeded(scan);
    // Must be an assertion: without any warning both searches below return npos, and the
    // comparison would pass.
    ASSERT_NE(log.Text().find("level=WARN"), std::string::npos);
    // Equal first and last positions mean the warning occurs exactly once.
    EXPECT_EQ(log.Text().find("level=WARN"), log.Text().rfind("level=WARN")) << log.Text();
    EXPECT_NE(log.Text().find("msg=\"services still run replaced libraries, restart "
                              "them or reboot\" units=\"a.service, b.service, outside a service "
                              "(sleep)\"\n"),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("DEBUG"), std::string::npos);
  }
  {
    logger::LogCapture log;
    // Four processes make three distinct units, so a limit of 2 leaves "1 more", not 2.
    LogRestartNeeded(scan, 2);
    EXPECT_NE(log.Text().find("units=\"a.service, b.service, and 1 more\""), std::string::npos)
        << log.Text();
  }
  {
    logger::LogCapture log(true);
    LogRestartNeeded(scan);
    const std::string text = log.Text();
    // The file list is written in full; the unit limit does not apply to it.
    EXPECT_NE(text.find("\"pid\":11,\"unit\":\"a.service\",\"files\":\"/usr/bin/a, "
                        "/usr/lib/liba.so\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"pid\":13,"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sys
