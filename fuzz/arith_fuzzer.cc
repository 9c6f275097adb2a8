// Arithmetic expansion: evaluation never crashes or overflows into undefined
// behaviour, and an expression that evaluates keeps its value in
// parentheses, negated, and as a nested $((...)).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/arith.h"

namespace {

// Wrapping one more level can cross a nesting or recursion limit; those
// errors say so and are not a change of value.
bool HitLimit(const util::Error& err) {
  const std::string& t = err.Text();
  return t.find("nested too deeply") != std::string::npos ||
         t.find("recursion level exceeded") != std::string::npos;
}

void ExpectValue(const std::string& expr, std::int64_t want) {
  auto got = shell::EvalArithmetic(expr);
  if (!got && HitLimit(got.error())) return;
  if (!got || *got != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("A", "1", 1);
  setenv("B", "-7", 1);
  setenv("E", "", 1);
  setenv("N", "A+1", 1);
  setenv("X", "0x7fffffffffffffff", 1);
  setenv("L", "L", 1);
  setenv("S", "1 +", 1);
  // Refers to itself through parentheses: every level of the recursion
  // nests deeply, which once overflowed the stack in total.
  setenv("P", (std::string(340, '(') + "P" + std::string(340, ')')).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string expr(reinterpret_cast<const char*>(data), size);

  // The splitter hands over the body between "$((" and "))".
  const std::string wrapped = expr + "))";
  auto end = shell::FindArithmeticEnd(wrapped, 0);
  if (end && *end > wrapped.size() - 2) std::abort();

  auto value = shell::EvalArithmetic(expr);
  if (!value) {
    if (value.error().Text().empty()) std::abort();
    return 0;
  }
  ExpectValue("(" + expr + ")", *value);
  ExpectValue("-(" + expr + ")", static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(*value)));
  ExpectValue("$((" + expr + "))", *value);
  return 0;
}
