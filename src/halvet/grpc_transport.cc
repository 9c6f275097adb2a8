// The gRPC transport: the module built from grpc_module.cc travels inside
// the program and is loaded from memory the first time a log stream is
// dialled. Loading it pulls in the gRPC and protobuf shared libraries; the
// program's OpenSSL (libcrypto, libssl) is the same copy gRPC uses.
#include <dlfcn.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "halvet/grpc_abi.h"
#include "halvet/transport.h"
#include "util/fd.h"
#include "util/syserr.h"

// The module's bytes (grpc_module_blob.S).
extern "C" const unsigned char tw_halvet_grpc_blob[];
extern "C" const unsigned char tw_halvet_grpc_blob_end[];

namespace halvet {

const util::Error ErrStalled("no progress");

namespace {

constexpr std::size_t kErrLen = 512;

struct loaded {
  const tw_halvet_grpc_ops* ops = nullptr;
  util::Error err;
};

const loaded& module() {
  static const loaded m = [] {
    loaded l;
    auto fail = [&](util::Error e) {
      l.err = util::Error::Wrap("cannot load the gRPC transport: %w", e);
      return l;
    };
    // gRPC's own resolver would ask a DNS server directly and wait seconds
    // for one that does not answer; the system resolver honours the hosts
    // file like every other part of the program. An operator's choice wins.
    ::setenv("GRPC_DNS_RESOLVER", "native", 0);
    util::Fd fd(::memfd_create("tarnwick-grpc", MFD_CLOEXEC));
    if (!fd.valid()) return fail(util::SysError("memfd_create", errno));
    std::string_view blob(reinterpret_cast<const char*>(tw_halvet_grpc_blob),
                          static_cast<std::size_t>(tw_halvet_grpc_blob_end - tw_halvet_grpc_blob));
    if (int e = util::WriteAll(fd.get(), blob)) return fail(util::SysError("write", "memfd", e));
    std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      return fail(util::Error(why ? why : "dlopen failed"));
    }
    auto entry = reinterpret_cast<const tw_halvet_grpc_ops* (*)()>(
        ::dlsym(lib, "tw_halvet_grpc_module"));
    if (!entry) return fail(util::Error("no entry point"));
    const tw_halvet_grpc_ops* ops = entry();
    if (!ops || ops->abi != kHalvetGrpcAbi) return fail(util::Error("module of another build"));
    l.ops = ops;
    return l;
  }();
  return m;
}

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<std::int64_t>(d.count(), 1 << 30));
}

class grpcCall final : public Call {
 public:
  grpcCall(const tw_halvet_grpc_ops* ops, void* call) : ops_(ops), call_(call) {}
  ~grpcCall() override { ops_->call_free(call_); }

  util::Error Open(std::string_view cert, std::chrono::milliseconds bound) override {
    return result(ops_->call_open(call_, cert.data(), cert.size(), millis(bound), err_, kErrLen));
  }
  void Stage(std::uint64_t timestamp, std::string_view line, std::string_view pipe) override {
    ops_->call_stage(call_, timestamp, line.data(), line.size(), pipe.data(), pipe.size());
  }
  util::Error Write(bool bufferHint, std::chrono::milliseconds bound) override {
    return result(ops_->call_write(call_, bufferHint ? 1 : 0, millis(bound), err_, kErrLen));
  }
  std::string Render() override {
    std::string out(256, '\0');
    std::size_t n = ops_->call_render(call_, out.data(), out.size());
    if (n > out.size()) {
      out.resize(n);
      n = ops_->call_render(call_, out.data(), out.size());
    }
    out.resize(n);
    return out;
  }
  util::Error CloseAndRecv(std::chrono::milliseconds bound) override {
    return result(ops_->call_close_and_recv(call_, millis(bound), err_, kErrLen));
  }
  void Cancel() override { ops_->call_cancel(call_); }

 private:
  util::Error result(int rc) {
    if (rc == 0) return {};
    util::Error text(err_);
    return rc == 2 ? util::Error::WithCause(err_, ErrStalled) : text;
  }

  const tw_halvet_grpc_ops* ops_;
  void* call_;
  char err_[kErrLen] = {};
};

class grpcConnection final : public Connection {
 public:
  grpcConnection(const tw_halvet_grpc_ops* ops, void* channel) : ops_(ops), channel_(channel) {}
  ~grpcConnection() override { ops_->channel_free(channel_); }
  std::unique_ptr<Call> NewCall() override {
    return std::make_unique<grpcCall>(ops_, ops_->call_new(channel_));
  }

 private:
  const tw_halvet_grpc_ops* ops_;
  void* channel_;
};

class grpcTransport final : public Transport {
 public:
  util::Expected<std::unique_ptr<Connection>> Dial(const std::string& target,
                                                   bool noTLS) override {
    const loaded& m = module();
    if (!m.ops) return util::Fail(m.err);
    char err[kErrLen] = {};
    void* ch = m.ops->channel_new(target.c_str(), noTLS ? 1 : 0, err, sizeof err);
    if (!ch) return util::Fail(util::Error(err));
    return std::unique_ptr<Connection>(std::make_unique<grpcConnection>(m.ops, ch));
  }
};

}  // namespace

Transport& LibraryGrpcTransport() {
  static grpcTransport t;
  return t;
}

}  // namespace halvet
