// A keyed fingerprint of a run of bytes, taken piece by piece: tells
// whether a file's bytes are those of an earlier read without keeping
// them. The bytes, read as little-endian 32-bit words and followed by
// their length, are the coefficients of a polynomial evaluated at the key
// modulo the prime 2^61 - 1. Two different runs of at most n words agree
// only when the key is a root of their difference, a polynomial of degree
// at most n + 1: for a key drawn at random that happens with a chance of
// at most (n + 1) / (2^61 - 1) whatever the bytes (below 10^-12 for a
// file of 4 MB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessorim {

class BytesFingerprint {
 public:
  // The prime the polynomial is taken modulo.
  static constexpr uint64_t kPrime = (uint64_t{1} << 61) - 1;

  // `key` is taken modulo the prime; 0 and 1 become 2.
  explicit BytesFingerprint(uint64_t key);

  // A key drawn from the system's random source, for one process's
  // fingerprints; never 0 or 1.
  static uint64_t random_key();

  // Adds the next bytes of the run.
  void add(std::string_view bytes);
  // The fingerprint of all bytes added so far, with their count; adding
  // more afterwards goes on from where the run stood.
  uint64_t value() const;
  uint64_t size() const { return size_; }

 private:
  // Sixteen words: one reduction per block.
  static constexpr size_t kWords = 16;
  static constexpr size_t kBlock = 4 * kWords;
  void add_blocks(const char* p, size_t blocks);

  uint64_t key_;
  // key_ to the powers 1..16, for a block of sixteen words at a time.
  uint64_t powers_[kWords];
  uint64_t hash_ = 0;
  uint64_t size_ = 0;
  // Bytes of an unfinished block.
  char pending_[kBlock];
  size_t pending_size_ = 0;
};

}  // namespace tessorim
