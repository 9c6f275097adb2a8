// Reading a directory entry by entry. readdir signals a failed read (EIO,
// EOVERFLOW for an inode number or offset too wide, ENOENT for a process
// gone from /proc) only through errno: a loop that stops at the first null
// would take it for the end of the directory.
//
//   util::DirReader dir(path);
//   if (!dir.Opened()) ...dir.Err()...
//   while (const dirent* e = dir.Next()) ...
//   if (dir.Err()) ...
#pragma once

#include <dirent.h>

#include <memory>
#include <string>

#include "util/error.h"

namespace util {

class DirReader {
 public:
  // Opens `path`; when that fails, Opened() is false and Err() reads
  // "open PATH: reason" (Errno() holds the errno).
  explicit DirReader(std::string path);

  bool Opened() const { return dir_ != nullptr; }
  // The next entry other than "." and "..", or null at the end and after a
  // failed read, which sets Err() ("readdir PATH: reason").
  const dirent* Next();
  const Error& Err() const { return err_; }
  int Errno() const { return errno_; }

 private:
  std::string path_;
  std::unique_ptr<DIR, int (*)(DIR*)> dir_;
  Error err_;
  int errno_ = 0;
};

}  // namespace util
