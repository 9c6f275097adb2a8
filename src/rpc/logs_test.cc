/*
 * Pins what the generated protobuf code exposes: names without a package, the streaming direction
 * of the call, the exact wire bytes and the one-line text form.
 */
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include "logs.grpc.pb.h"
#include "logs.pb.h"

namespace {

TEST(LogsSchema, NamesHaveNoPackage) {
  EXPECT_EQ(LogLine::descriptor()->full_name(), "LogLine");
  EXPECT_EQ(ReceiveResponse::descriptor()->full_name(), "ReceiveResponse");
  const auto* service = LogLine::descriptor()->file()->FindServiceByName("Halvet");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), "Halvet");
  const auto* method = service->FindMethodByName("SendLog");
  ASSERT_NE(method, nullptr);
  EXPECT_TRUE(method->client_streaming());
  EXPECT_FALSE(method->server_streaming());
  EXPECT_EQ(LogLine::descriptor()->file()->name(), "logs.proto");
}

TEST(LogsSchema, WireFormatAndDefaults) {
  // Field numbers and types as the collector reads them.
  LogLine l;
  l.set_timestamp(300);
  l.set_line("a b");
  l.set_pipe("stderr");
  std::string wire = l.SerializeAsString();
  // 300 is 2 * 128 + 44, so its varint is ac 02, low seven bits first. The literal is split after
  // \x03 because the escape would otherwise take the "a" as a further hex digit.
  EXPECT_EQ(wire, std::string("\x08\xac\x02\x12\x03" "a b" "\x1a\x06" "stderr", 16));

  // Empty fields are not written and read back as defaults.
  LogLine empty;
  empty.set_pipe("stdout");
  LogLine back;
  ASSERT_TRUE(back.ParseFromString(empty.SerializeAsString()));
  EXPECT_EQ(back.line(), "");
  EXPECT_EQ(back.timestamp(), 0u);
  EXPECT_EQ(empty.SerializeAsString(), std::string("\x1a\x06stdout"));

  ReceiveResponse r;
  // 0a is field 1 with a length, 10 is field 2 as a varint, here 7.
  ASSERT_TRUE(r.ParseFromString(std::string("\x0a\x02ok\x10\x07", 6)));
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(r.elapsed_time(), 7);
}

TEST(LogsSchema, OneLineTextRendering) {
  LogLine l;
  l.set_timestamp(5);
  l.set_line("say \"hi\"");
  l.set_pipe("stdout");
  EXPECT_EQ(l.ShortDebugString(), "timestamp: 5 line: \"say \\\"hi\\\"\" pipe: \"stdout\"");
}

}  // namespace
