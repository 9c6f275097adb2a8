/*
 * Tests the hand-written message encoding against the protoc program and against hand-made bytes.
 * A fixture test gets its own temporary directory, where protoc's input and output pass through
 * files. Each table row goes through our encoder, and the bytes and text are compared with
 * protoc's in both directions. The last test needs no protoc: it feeds the decoder raw bytes.
 */
#include "halvet/wire.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The hand encoder checked against the schema itself: protoc encodes our
// text rendering and decodes our bytes.
namespace halvet::wire {
namespace {

class Protoc : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/tw-wire-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // protoc --encode/--decode=TYPE with `in` on standard input.
  std::string protoc(const std::string& op, const std::string& in) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // protoc reads it.
    std::ofstream(dir_ + "/in", std::ios::binary) << in;
    std::string cmd = std::string(TW_PROTOC) + " --proto_path=" + TW_PROTO_DIR + " " + op +
                      " logs.proto <" + dir_ + "/in >" + dir_ + "/out";
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // after a failure the caller still gets whatever the output file holds.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(dir_ + "/out", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // protoc's multi-line text as one line.
  static std::string oneLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text;
  }

  std::string dir_;
};

TEST_F(Protoc, LogLineMatchesTheSchema) {
  struct row {
    std::uint64_t timestamp;
    std::string line;
    std::string pipe;
  };
  const row rows[] = {
      {1765843200, "hello", "stdout"},
      {0, "", ""},                            // all defaults: nothing on the wire
      {1, "", "stderr"},                      // an empty line is an absent field
      {UINT64_MAX, "x", "stdout"},            // ten-byte varint
      {127, std::string(127, 'a'), "stdout"}, // one-byte lengths at their limit
      {128, std::string(128, 'b'), "stderr"}, // two-byte lengths
      {300, std::string(70000, 'c'), "stdout"},
      {5, "caf\xc3\xa9 \"q\" 'a' \\ \t\r\x01\x7f", "stdout"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line.substr(0, 20));
    std::string ours = EncodeLogLine(r.timestamp, r.line, r.pipe);
    std::string text = RenderLogLine(r.timestamp, r.line, r.pipe);
    EXPECT_EQ(protoc("--encode=LogLine", text), ours);
    EXPECT_EQ(oneLine(protoc("--decode=LogLine", ours)), text);

    std::string frame = "junk";
    AppendLogLineFrame(frame, r.timestamp, r.line, r.pipe);
    // The 4 is the length of "junk", which must survive in front: the function appends and does
    // not overwrite.
    ASSERT_EQ(frame.size(), 4 + 5 + ours.size());
    EXPECT_EQ(frame[4], '\0');  // not compressed
    std::uint32_t len = 0;
    // Big-endian: bytes 0, 0, 1, 44 give 1 << 8 | 44 = 300. The cast keeps bytes from 0x80 up from
    // being sign-extended.
    for (int i = 5; i < 9; ++i) len = len << 8 | static_cast<unsigned char>(frame[i]);
    EXPECT_EQ(len, ours.size());
    EXPECT_EQ(frame.substr(9), ours);
  }
}

TEST_F(Protoc, ReceiveResponseBothWays) {
  const ReceiveResponse rows[] = {{"", 0}, {"ok", 12}, {"done", -1}, {std::string(200, 'm'), INT32_MAX}};
  for (const auto& r : rows) {
    std::string ours = EncodeReceiveResponse(r);
    std::string text;
    if (!r.message.empty()) text = "message: \"" + r.message + "\"";
    // A zero is left out, as protoc omits default values; {"done", -1} becomes message: "done"
    // elapsed_time: -1.
    if (r.elapsedTime) text += (text.empty() ? "" : " ") + std::string("elapsed_time: ") +
                               std::to_string(r.elapsedTime);
    EXPECT_EQ(protoc("--encode=ReceiveResponse", text), ours);
    EXPECT_EQ(oneLine(protoc("--decode=ReceiveResponse", ours)), text);
    auto back = DecodeReceiveResponse(protoc("--encode=ReceiveResponse", text));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->message, r.message);
    EXPECT_EQ(back->elapsedTime, r.elapsedTime);
  }
}

TEST(DecodeReceiveResponse, SkipsUnknownFieldsAndRejectsTruncation) {
  // Field 7 as a varint, field 8 as bytes, field 9 fixed32, field 10
  // fixed64, then message "hi".
  static const char raw[] = "\x38\x05\x42\x01z\x4d\x01\x02\x03\x04\x51" "12345678\x0a\x02hi";
  // Drops the literal's terminating NUL, which would otherwise be decoded as one more key.
  std::string in(raw, sizeof raw - 1);
  auto r = DecodeReceiveResponse(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->message, "hi");
  // In order: a length of 5 with two bytes left, a varint cut after a continuation byte, a group
  // start (wire type 3) with nothing after it, and an unfinished key.
  for (const std::string& bad : {std::string("\x0a\x05hi"), std::string("\x10\xff"),
                                 std::string("\x0b"), std::string("\x80")}) {
    EXPECT_FALSE(DecodeReceiveResponse(bad)) << bad;
  }
}

}  // namespace
}  // namespace halvet::wire
