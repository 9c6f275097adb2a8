// A throw-away dpkg administrative directory for the tests of the Debian
// update: its status file and the journal entries of an interrupted run.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sys::testing {

// One installed package, the way dpkg's status file lists it.
inline std::string StatusStanza(const std::string& package, const std::string& status) {
  return "Package: " + package + "\nStatus: " + status +
         "\nPriority: optional\nVersion: 1.0\nDescription: test package\n a second line\n\n";
}

class FakeDpkgAdmin {
 public:
  // A clean dpkg: every package installed, no journal.
  FakeDpkgAdmin() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dpkg_admin.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    SetStatus(StatusStanza("base-files", "install ok installed") +
              StatusStanza("old-thing", "deinstall ok config-files"));
  }
  ~FakeDpkgAdmin() { std::filesystem::remove_all(path_); }
  FakeDpkgAdmin(const FakeDpkgAdmin&) = delete;
  FakeDpkgAdmin& operator=(const FakeDpkgAdmin&) = delete;

  const std::string& Path() const { return path_; }
  void SetStatus(const std::string& text) const { std::ofstream(path_ + "/status") << text; }
  // An entry of dpkg's journal ("0000", "tmp.i").
  void AddUpdate(const std::string& name) const {
    std::filesystem::create_directories(path_ + "/updates");
    std::ofstream(path_ + "/updates/" + name) << "Package: x\n";
  }

 private:
  std::string path_;
};

}  // namespace sys::testing
