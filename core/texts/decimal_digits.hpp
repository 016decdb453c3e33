// The decimal digits of integers, written straight into a caller's room:
// the same text as std::to_chars in base 10, in fewer steps (up to 16
// digits eight at a time, without a loop). The JSON writer's integers and
// the real-time files' fields are written with it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tessorim {

// The most characters put_decimal writes: 20 digits, or a sign and 19.
constexpr size_t kDecimalRoom = 20;

namespace decimal_detail {

// "00" to "99", two characters each.
inline constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr uint64_t kPowers[20] = {1ULL,
                                         10ULL,
                                         100ULL,
                                         1000ULL,
                                         10000ULL,
                                         100000ULL,
                                         1000000ULL,
                                         10000000ULL,
                                         100000000ULL,
                                         1000000000ULL,
                                         10000000000ULL,
                                         100000000000ULL,
                                         1000000000000ULL,
                                         10000000000000ULL,
                                         100000000000000ULL,
                                         1000000000000000ULL,
                                         10000000000000000ULL,
                                         100000000000000000ULL,
                                         1000000000000000000ULL,
                                         10000000000000000000ULL};

// The number of digits of v >= 10: from its bit width (1233 / 4096 is just
// above log10(2)), less one where the width overstates it.
inline unsigned digit_count(uint64_t v) {
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(v));
  const unsigned guess = (bits * 1233) >> 12;
  return guess + 1 - (v < kPowers[guess] ? 1 : 0);
}

// The eight digits of v < 10^8, leading zeros included, as the bytes of a
// little-endian word in text order: the halves, quarters and digits are
// split in parallel lanes (a division by 100 as * 10486 >> 20, by 10 as
// * 103 >> 10, both exact in these ranges).
inline uint64_t eight_digits(uint32_t v) {
  const uint64_t halves = (v / 10000) | (uint64_t{v % 10000} << 32);
  const uint64_t high_pairs = ((halves * 10486) >> 20) & ((0x7FULL << 32) | 0x7FULL);
  const uint64_t pairs = ((halves - 100 * high_pairs) << 16) | high_pairs;
  uint64_t digits = ((pairs * 103) >> 10) & ((0xFULL << 48) | (0xFULL << 32) | (0xFULL << 16) | 0xFULL);
  digits += (pairs - 10 * digits) << 8;
  return digits | 0x3030303030303030ULL;
}

// Writes the `count` (1 to 8) last digits of eight_digits(v) at `p`, in
// one eight-byte store.
inline char* put_last_digits(char* p, uint32_t v, unsigned count) {
  const uint64_t text = eight_digits(v) >> (8 * (8 - count));
  std::memcpy(p, &text, 8);
  return p + count;
}

// Pairs of digits from the end, for the widest values (and where the
// word's byte order is not the text's).
inline char* put_pairs(char* p, uint64_t v) {
  char* const end = p + digit_count(v);
  char* q = end;
  while (v >= 100) {
    const uint64_t pair = v % 100;
    v /= 100;
    q -= 2;
    std::memcpy(q, kPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    std::memcpy(q - 2, kPairs + 2 * v, 2);
  } else {
    q[-1] = static_cast<char>('0' + v);
  }
  return end;
}

}  // namespace decimal_detail

// Writes the digits of `v` at `p`; returns the end. The room at `p` must
// be kDecimalRoom bytes, also for a short number: its digits are stored a
// word at a time.
inline char* put_decimal(char* p, uint64_t v) {
  using namespace decimal_detail;
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    std::memcpy(p, kPairs + 2 * v, 2);
    return p + 2;
  }
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kEight = 100000000;
    if (v < kEight) return put_last_digits(p, static_cast<uint32_t>(v), digit_count(v));
    if (v < kEight * kEight) {
      const uint64_t high = v / kEight;
      p = high < 10 ? (*p = static_cast<char>('0' + high), p + 1)
                    : put_last_digits(p, static_cast<uint32_t>(high), digit_count(high));
      return put_last_digits(p, static_cast<uint32_t>(v % kEight), 8);
    }
  }
  return put_pairs(p, v);
}

// The same for a signed value: a minus sign, then the digits of its
// magnitude (INT64_MIN's included).
inline char* put_decimal(char* p, int64_t v) {
  if (v >= 0) return put_decimal(p, static_cast<uint64_t>(v));
  *p = '-';
  return put_decimal(p + 1, 0 - static_cast<uint64_t>(v));
}

}  // namespace tessorim
