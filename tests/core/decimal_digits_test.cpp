// The decimal digits the JSON writer and the real-time files write their integers with.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/texts/decimal_digits.hpp"

namespace tessorim {
namespace {

template <typename T>
std::string expected(T v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

template <typename T>
std::string written(T v) {
  char buf[kDecimalRoom + 8];
  return std::string(buf, put_decimal(buf, v));
}

TEST(DecimalDigits, EveryWidthAndItsEdgesAsToChars) {
  std::vector<uint64_t> unsigned_cases = {0, std::numeric_limits<uint64_t>::max(), 1ULL << 63, (1ULL << 63) - 1};
  std::vector<int64_t> signed_cases = {0, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                       std::numeric_limits<int64_t>::min() + 1};
  // Both sides of every power of ten and of every power of two.
  uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    for (uint64_t v : {power - 1, power, power + 1}) unsigned_cases.push_back(v);
    if (digits < 20) power *= 10;
  }
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t v = 1ULL << bit;
    for (uint64_t w : {v - 1, v, v + 1}) unsigned_cases.push_back(w);
  }
  for (uint64_t v : unsigned_cases) {
    EXPECT_EQ(written(v), expected(v)) << v;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      signed_cases.push_back(static_cast<int64_t>(v));
      signed_cases.push_back(-static_cast<int64_t>(v));
    }
  }
  for (int64_t v : signed_cases) EXPECT_EQ(written(v), expected(v)) << v;
  EXPECT_EQ(written(std::numeric_limits<uint64_t>::max()).size(), kDecimalRoom);
  EXPECT_EQ(written(std::numeric_limits<int64_t>::min()).size(), kDecimalRoom);

  // Every value of up to six digits, and the stretches where the writer
  // goes from one word to two and to pairs.
  for (uint64_t v = 0; v < 1000000; ++v) ASSERT_EQ(written(v), expected(v)) << v;
  for (uint64_t edge : {100000000ULL, 10000000000000000ULL}) {
    for (uint64_t v = edge - 1000; v < edge + 1000; ++v) ASSERT_EQ(written(v), expected(v)) << v;
  }

  // Values of every width, drawn with a fixed seed.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(written(v), expected(v)) << v;
    const auto s = static_cast<int64_t>(rng()) >> (rng() % 64);
    ASSERT_EQ(written(s), expected(s)) << s;
  }
}

}  // namespace
}  // namespace tessorim
