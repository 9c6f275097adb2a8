/*
 * Finds a zone by name in tables compiled into the program and rebuilds it as a TZif file in
 * memory. A binary search over the name table yields a row, the row gives the offset of a compact
 * record, and the record is decoded strictly front to back. The resulting string is returned as it
 * is or wrapped in a source that serves it by reads and skips. The tables are only read, and a
 * lookup that succeeds builds its own copy of the data.
 */
#include "tzdata/tzdata.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tzdata {
namespace {

struct Entry {
  std::uint32_t name;  // offset in kNames; the next row's offset ends it
  std::uint32_t data;  // offset in kData
};

// kVersion, kNames, kEntries and kData, written by gen_zones.py.
#include "zones.inc"

// The last row is no zone: its name offset only marks where the last name ends.
constexpr std::size_t kZones = std::size(kEntries) - 1;

// Needs i < kZones, because the length comes from the row after it.
std::string_view nameAt(std::size_t i) {
  return {kNames + kEntries[i].name, kEntries[i + 1].name - kEntries[i].name};
}

// Reads one zone in the generator's compact form.
class Reader {
 public:
  explicit Reader(std::uint32_t offset) : p_(kData + offset) {}
  // Seven bits a byte, lowest group first; a set high bit means more follow. The bytes AC 02 give
  // 44 + (2 << 7) = 300.
  std::uint64_t Varint() {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      unsigned char b = *p_++;
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return v;
    }
  }
  // The low bit carries the sign, so small negative numbers stay short: 0, 1, 2, 3 decode to 0,
  // -1, 1, -2.
  std::int64_t Zigzag() {
    std::uint64_t v = Varint();
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  unsigned char Byte() { return *p_++; }
  std::string_view Bytes(std::size_t n) {
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const unsigned char* p_;
};

// Most significant byte first, as TZif requires on any host: 3600 becomes 00 00 0E 10.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void put64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A TZif header; the counts in file order: isut, isstd, leap, time, type, char.
void header(std::string& out, char version, std::uint32_t timecnt, std::uint32_t typecnt,
            std::uint32_t charcnt) {
  out += "TZif";
  out.push_back(version);
  out.append(15, '\0');
  for (std::uint32_t n : {0u, 0u, 0u, timecnt, typecnt, charcnt}) put32(out, n);
}

// A version 2+ TZif file as `zic -b slim` writes it: an empty version 1
// block, 64-bit data, the footer.
std::string expand(std::uint32_t offset) {
  Reader r(offset);
  char version = static_cast<char>(r.Byte());
  // The record holds the types before the transitions but the file wants them after, so they wait
  // here.
  std::string types;
  std::size_t typecnt = r.Varint();
  for (std::size_t i = 0; i < typecnt; ++i) {
    put32(types, static_cast<std::uint32_t>(r.Zigzag()));
    unsigned char flags = r.Byte();
    types.push_back(static_cast<char>(flags & 1));
    // Bit 0 is the daylight-saving flag and the rest the index of the abbreviation: 9 means
    // daylight saving, index 4.
    types.push_back(static_cast<char>(flags >> 1));
  }
  std::string_view chars = r.Bytes(r.Varint());
  std::string_view footer = r.Bytes(r.Varint());
  std::size_t timecnt = r.Varint();

  std::string out;
  // With all counts zero this block has no body, so the second header follows directly at byte 44.
  header(out, version, 0, 0, 0);
  header(out, version, timecnt, typecnt, chars.size());
  std::int64_t t = 0;
  for (std::size_t i = 0; i < timecnt; ++i) {
    if (i == 0) {
      t = r.Zigzag();
    } else {
      std::uint64_t d = r.Varint();
      // An odd step counts seconds, an even one quarter hours: 7 adds 3 seconds, 8 adds 4 * 900 =
      // 3600.
      t += static_cast<std::int64_t>(d & 1 ? d >> 1 : (d >> 1) * 900);
    }
    put64(out, static_cast<std::uint64_t>(t));
  }
  if (typecnt <= 16) {  // two indices a byte
    // The high half comes first. With three transitions two bytes are read and the low half of the
    // second is dropped.
    for (std::size_t i = 0; i < timecnt; i += 2) {
      unsigned char b = r.Byte();
      out.push_back(static_cast<char>(b >> 4));
      if (i + 1 < timecnt) out.push_back(static_cast<char>(b & 15));
    }
  } else {
    out += r.Bytes(timecnt);
  }
  out += types;
  out += chars;
  out += '\n';
  out += footer;
  out += '\n';
  return out;
}

class StringSource : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::size_t Read(void* ptr, std::size_t size) override {
    size = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, size);
    pos_ += size;
    return size;
  }
  int Skip(std::size_t offset) override {
    // Comparing with what is left avoids the overflow that pos_ + offset could have; a refused
    // skip leaves the position unchanged.
    if (offset > data_.size() - pos_) return -1;
    pos_ += offset;
    return 0;
  }
  std::string Version() const override { return std::string(kVersion); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::string_view> Names() {
  std::vector<std::string_view> names;
  names.reserve(kZones);
  for (std::size_t i = 0; i < kZones; ++i) names.push_back(nameAt(i));
  return names;
}

std::string_view Version() { return kVersion; }

std::optional<std::string> TZif(std::string_view name) {
  std::size_t lo = 0, hi = kZones;
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (nameAt(mid) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The bound is tested first, since nameAt(kZones) would read past the closing row.
  if (lo == kZones || nameAt(lo) != name) return std::nullopt;
  return expand(kEntries[lo].data);
}

std::unique_ptr<Source> Open(std::string_view name) {
  auto data = TZif(name);
  if (!data) return nullptr;
  return std::make_unique<StringSource>(std::move(*data));
}

std::unique_ptr<Source> SystemThenBuiltIn(const std::string& name, const SourceFactory& system) {
  if (auto source = system(name)) return source;
  return Open(name);
}

}  // namespace tzdata
