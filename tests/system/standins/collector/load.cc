// Load client for the stand-in collector: streams N lines of B bytes in one
// call and prints the rate, to measure the collector on its own.
//
//   collector_load --target HOST:PORT (--plaintext | --ca FILE [--name HOST])
//                  [--lines N] [--size B] [--no-hint] [--cert NAME]
//
// Every message but the last carries the write buffer hint unless --no-hint.
// Prints "lines N bytes B seconds S lines_per_s R reply <message>" and exits
// 0 when the call ended with status OK.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "logs.grpc.pb.h"
#include "logs.pb.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: collector_load --target HOST:PORT (--plaintext | --ca FILE [--name HOST])\n"
               "                      [--lines N] [--size B] [--no-hint] [--cert NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, ca, name, cert = "load.test";
  bool plaintext = false, hint = true;
  long lines = 100000, size = 100;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) std::exit(Usage());
      return args[++i];
    };
    if (a == "--target") target = value();
    else if (a == "--plaintext") plaintext = true;
    else if (a == "--ca") ca = value();
    else if (a == "--name") name = value();
    else if (a == "--lines") lines = std::stol(value());
    else if (a == "--size") size = std::stol(value());
    else if (a == "--no-hint") hint = false;
    else if (a == "--cert") cert = value();
    else return Usage();
  }
  if (target.empty() || (!plaintext && ca.empty())) return Usage();

  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments chargs;
  if (plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    std::ifstream f(ca);
    std::ostringstream s;
    s << f.rdbuf();
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = s.str();
    creds = grpc::SslCredentials(o);
    if (!name.empty()) chargs.SetSslTargetNameOverride(name);
  }
  auto channel = grpc::CreateCustomChannel(target, creds, chargs);
  auto stub = Halvet::NewStub(channel);

  grpc::ClientContext ctx;
  ctx.AddMetadata("moravent-cert", cert);
  ReceiveResponse reply;
  auto start = std::chrono::steady_clock::now();
  auto writer = stub->SendLog(&ctx, &reply);
  LogLine msg;
  msg.set_pipe("stdout");
  std::string text(static_cast<size_t>(size), 'x');
  long sent = 0;
  for (long i = 0; i < lines; ++i) {
    msg.set_timestamp(static_cast<uint64_t>(std::time(nullptr)));
    msg.set_line(text);
    grpc::WriteOptions wo;
    if (hint && i + 1 < lines) wo.set_buffer_hint();
    if (!writer->Write(msg, wo)) break;
    ++sent;
  }
  writer->WritesDone();
  grpc::Status st = writer->Finish();
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("lines %ld bytes %ld seconds %.3f lines_per_s %.0f reply %s\n", sent, sent * size,
              secs, static_cast<double>(sent) / secs, reply.message().c_str());
  if (!st.ok()) {
    std::fprintf(stderr, "status %d: %s\n", static_cast<int>(st.error_code()),
                 st.error_message().c_str());
    return 1;
  }
  return 0;
}
