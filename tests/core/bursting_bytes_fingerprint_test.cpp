// The keyed fingerprint that tells the normal-limits file's bytes from
// those of its last parse: the same bytes give the same value however
// they arrive, and runs that differ anywhere, by a byte or in length
// (trailing zero bytes included), give different values.
#include "core/bursting/bytes_fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessorim {
namespace {

uint64_t whole(uint64_t key, std::string_view bytes) {
  BytesFingerprint f(key);
  f.add(bytes);
  return f.value();
}

std::string sample(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Pieces of every size from 1 to past a block, and reads of uneven sizes,
// give the value of the whole run; the value can be asked on the way.
TEST(BytesFingerprint, SameBytesInAnyPiecesGiveOneValue) {
  const uint64_t key = 0x123456789abcdefULL;
  const std::string bytes = sample(1000);
  const uint64_t want = whole(key, bytes);
  for (size_t piece = 1; piece <= 70; ++piece) {
    BytesFingerprint f(key);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      f.add(std::string_view(bytes).substr(at, piece));
      if (at == 0) {
        EXPECT_EQ(f.value(), whole(key, bytes.substr(0, piece))) << piece;
      }
    }
    EXPECT_EQ(f.value(), want) << "pieces of " << piece;
    EXPECT_EQ(f.size(), bytes.size());
  }
  BytesFingerprint empty(key);
  empty.add({});
  EXPECT_EQ(empty.value(), whole(key, ""));
}

// Every one-byte change at every position of a run spanning several
// blocks, every shorter run, and zero bytes appended (which a padded last
// word would hide without the length) are told apart from the original.
TEST(BytesFingerprint, AnyChangeOrLengthGivesAnotherValue) {
  const std::string bytes = sample(200);
  for (uint64_t key : {uint64_t{2}, uint64_t{0x9E3779B97F4A7C15ULL}, BytesFingerprint::random_key()}) {
    const uint64_t base = whole(key, bytes);
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::string changed = bytes;
      changed[i] = static_cast<char>(changed[i] ^ 1);
      EXPECT_NE(whole(key, changed), base) << "byte " << i << " key " << key;
    }
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_NE(whole(key, bytes.substr(0, n)), base) << n;
    std::string padded = bytes.substr(0, 198);
    for (int extra = 1; extra <= 5; ++extra) {
      padded += '\0';
      EXPECT_NE(whole(key, padded), whole(key, bytes.substr(0, 198))) << extra;
    }
    EXPECT_NE(whole(key, std::string(4, '\0')), whole(key, ""));
  }
}

// The key makes the value: two processes do not share fingerprints, and
// keys that reduce to one residue give one value.
TEST(BytesFingerprint, TheKeyChoosesTheValue) {
  const std::string bytes = sample(100);
  EXPECT_NE(whole(3, bytes), whole(4, bytes));
  EXPECT_EQ(whole(5, bytes), whole(5 + BytesFingerprint::kPrime, bytes));
  EXPECT_EQ(whole(0, bytes), whole(2, bytes));
  std::vector<uint64_t> keys;
  for (int i = 0; i < 8; ++i) {
    const uint64_t k = BytesFingerprint::random_key();
    EXPECT_GE(k, 2u);
    EXPECT_LT(k, BytesFingerprint::kPrime);
    keys.push_back(k);
  }
  EXPECT_NE(keys.front(), keys.back());
}

}  // namespace
}  // namespace tessorim
