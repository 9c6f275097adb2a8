/*
 * Encodes and decodes the log stream's two protobuf messages by hand, without generated code. An
 * outgoing line is measured first and then written, because the gRPC frame puts the length ahead
 * of the body; the size helpers and the writers must therefore agree byte for byte. Incoming
 * replies are read key by key, with unknown fields skipped. A separate renderer produces the
 * readable text form. The functions keep no state between calls.
 */
#include "halvet/wire.h"

#include <cstdio>

namespace halvet::wire {

namespace {

// Field keys: number << 3 | wire type (0 varint, 2 length-delimited).
constexpr unsigned char kTimestamp = 1 << 3 | 0;
// 2 << 3 | 2 is 0x12. The keys here are below 0x80 and so take one byte, which the size helpers
// count as 1.
constexpr unsigned char kLine = 2 << 3 | 2;
constexpr unsigned char kPipe = 3 << 3 | 2;
// These two belong to the reply message, whose field numbers start again at 1.
constexpr unsigned char kMessage = 1 << 3 | 2;
constexpr unsigned char kElapsed = 2 << 3 | 0;

// Must count what putVarint writes: one byte for 0 to 127, two for 300, ten at most.
std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Lowest seven bits first, with the high bit set on every byte but the last: 300 becomes 0xAC
// 0x02.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// proto3: a field at its default is not written.
std::size_t stringSize(std::string_view s) {
  // Key, length, then text: 200 bytes need 1 + 2 + 200 = 203.
  return s.empty() ? 0 : 1 + varintSize(s.size()) + s.size();
}

void putString(std::string& out, unsigned char key, std::string_view s) {
  if (s.empty()) return;
  out.push_back(static_cast<char>(key));
  putVarint(out, s.size());
  out.append(s);
}

void putLogLine(std::string& out, std::uint64_t timestamp, std::string_view line,
                std::string_view pipe) {
  if (timestamp) {
    out.push_back(static_cast<char>(kTimestamp));
    putVarint(out, timestamp);
  }
  putString(out, kLine, line);
  putString(out, kPipe, pipe);
}

// Adds up exactly the fields putLogLine writes, with the same omissions. A field added to one must
// be added to the other, or the frame length is wrong.
std::size_t logLineSize(std::uint64_t timestamp, std::string_view line, std::string_view pipe) {
  return (timestamp ? 1 + varintSize(timestamp) : 0) + stringSize(line) + stringSize(pipe);
}

// Moves the view past the bytes it reads, even when it fails. It returns false if the input ends
// in mid-number or ten bytes pass without a final one.
bool getVarint(std::string_view& in, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The text format's string escaping: quotes, backslashes and the usual
// control characters by name, every other byte outside printable ASCII in
// octal.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Without the cast, bytes from 0x80 up could be negative and would be formatted wrongly in
    // octal.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Room for a backslash, three octal digits and the terminating zero: 0xC3 becomes \303.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void AppendLogLineFrame(std::string& out, std::uint64_t timestamp, std::string_view line,
                        std::string_view pipe) {
  auto n = static_cast<std::uint32_t>(logLineSize(timestamp, line, pipe));
  // The gRPC message prefix: a zero flag for uncompressed, then the length in big-endian order. A
  // length of 300 gives 0, 0, 0, 1, 0x2C.
  const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(prefix, sizeof prefix);
  putLogLine(out, timestamp, line, pipe);
}

std::string EncodeLogLine(std::uint64_t timestamp, std::string_view line, std::string_view pipe) {
  std::string out;
  out.reserve(logLineSize(timestamp, line, pipe));
  putLogLine(out, timestamp, line, pipe);
  return out;
}

std::string RenderLogLine(std::uint64_t timestamp, std::string_view line, std::string_view pipe) {
  std::string out;
  // Puts a space only between fields that are present; a message with every field at its default
  // renders as an empty string.
  auto sep = [&] {
    if (!out.empty()) out.push_back(' ');
  };
  if (timestamp) out = "timestamp: " + std::to_string(timestamp);
  if (!line.empty()) {
    sep();
    out += "line: ";
    appendQuoted(out, line);
  }
  if (!pipe.empty()) {
    sep();
    out += "pipe: ";
    appendQuoted(out, pipe);
  }
  return out;
}

std::string EncodeReceiveResponse(const ReceiveResponse& r) {
  std::string out;
  putString(out, kMessage, r.message);
  // A negative value takes the full ten bytes, even -1.
  if (r.elapsedTime) {
    out.push_back(static_cast<char>(kElapsed));
    // int32 is sign-extended to 64 bits on the wire.
    putVarint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(r.elapsedTime)));
  }
  return out;
}

util::Expected<ReceiveResponse> DecodeReceiveResponse(std::string_view in) {
  ReceiveResponse r;
  auto bad = [](const char* what) {
    return util::Fail(std::string("malformed ReceiveResponse: ") + what);
  };
  while (!in.empty()) {
    std::uint64_t key, v;
    if (!getVarint(in, key)) return bad("truncated key");
    switch (key & 7) {
      case 0:
        if (!getVarint(in, v)) return bad("truncated varint");
        // Keeping the low 32 bits undoes the sign extension. The field counts only with this wire
        // type, and a repeated one overwrites the earlier value.
        if (key >> 3 == 2) r.elapsedTime = static_cast<std::int32_t>(v);
        break;
      case 1:
        if (in.size() < 8) return bad("truncated fixed64");
        in.remove_prefix(8);
        break;
      case 2:
        // The length is checked against what is left before the view is cut, so a false length
        // ends in an error and not in a read past the end.
        if (!getVarint(in, v) || v > in.size()) return bad("truncated field");
        if (key >> 3 == 1) r.message.assign(in.substr(0, v));
        in.remove_prefix(v);
        break;
      case 5:
        if (in.size() < 4) return bad("truncated fixed32");
        in.remove_prefix(4);
        break;
      // The size of such a field is not known here, so it cannot be skipped and decoding stops.
      default:
        return bad("unknown wire type");
    }
  }
  return r;
}

}  // namespace halvet::wire
