// The decimal digits of integers, written straight into the room of a
// streamed real-time file: the same text as std::to_chars in base 10, in
// fewer steps for the short numbers most fields hold.
#pragma once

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

}  // namespace decimal_detail

// Writes the digits of `v` at `p` (kDecimalRoom bytes at most); returns
// the end.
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

// The same for a signed value: a minus sign, then the digits of its
// magnitude (INT64_MIN's included).
inline char* put_decimal(char* p, int64_t v) {
  if (v >= 0) return put_decimal(p, static_cast<uint64_t>(v));
  *p = '-';
  return put_decimal(p + 1, 0 - static_cast<uint64_t>(v));
}

}  // namespace tessorim
