// The log stream's messages (logs.proto) in their wire encoding, written by
// hand: the program carries no protobuf runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace halvet::wire {

// Appends one LogLine as a gRPC message: the 5-byte prefix (uncompressed,
// big-endian length) and the message's encoding.
void AppendLogLineFrame(std::string& out, std::uint64_t timestamp, std::string_view line,
                        std::string_view pipe);

// The encoding of one LogLine, without the prefix.
std::string EncodeLogLine(std::uint64_t timestamp, std::string_view line, std::string_view pipe);

// One LogLine in one line of the text format, as log records show it.
std::string RenderLogLine(std::uint64_t timestamp, std::string_view line, std::string_view pipe);

struct ReceiveResponse {
  std::string message;
  std::int32_t elapsedTime = 0;
};

std::string EncodeReceiveResponse(const ReceiveResponse& r);

// Unknown fields are skipped as the format allows; a truncated or
// malformed encoding is an error.
util::Expected<ReceiveResponse> DecodeReceiveResponse(std::string_view in);

}  // namespace halvet::wire
