#include "core/bursting/bytes_fingerprint.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

namespace tessorim {

namespace {

// The products of two residues need 122 bits.
__extension__ typedef unsigned __int128 u128;
constexpr uint64_t kP = BytesFingerprint::kPrime;

// x modulo 2^61 - 1, for x below 2^125: 2^61 is 1 modulo the prime, so
// the high bits fold onto the low ones.
uint64_t reduce(u128 x) {
  u128 r = (x & kP) + (x >> 61);
  r = (r & kP) + (r >> 61);
  uint64_t out = static_cast<uint64_t>(r);
  if (out >= kP) out -= kP;
  return out;
}

uint64_t mul_mod(uint64_t a, uint64_t b) { return reduce(static_cast<u128>(a) * b); }

uint32_t word_at(const char* p) {
  uint32_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

BytesFingerprint::BytesFingerprint(uint64_t key) : key_(key % kP) {
  if (key_ < 2) key_ = 2;
  uint64_t power = 1;
  for (uint64_t& p : powers_) {
    power = mul_mod(power, key_);
    p = power;
  }
}

uint64_t BytesFingerprint::random_key() {
  uint64_t raw = 0;
  try {
    std::random_device device;
    raw = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No random source: the clock still gives each process its own key.
    raw = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15ULL;
  }
  return raw % (kP - 2) + 2;
}

// Sixteen Horner steps at once: h * k^16 + w0 * k^15 + ... + w14 * k + w15,
// one reduction per block. The sum stays below 2^123: h * k^16 is below
// 2^122 and each of the fifteen other products below 2^93.
void BytesFingerprint::add_blocks(const char* p, size_t blocks) {
  uint64_t h = hash_;
  for (size_t b = 0; b < blocks; ++b, p += kBlock) {
    u128 sum = static_cast<u128>(h) * powers_[kWords - 1];
    for (size_t i = 0; i + 1 < kWords; ++i) sum += static_cast<u128>(word_at(p + 4 * i)) * powers_[kWords - 2 - i];
    sum += word_at(p + 4 * (kWords - 1));
    h = reduce(sum);
  }
  hash_ = h;
}

void BytesFingerprint::add(std::string_view bytes) {
  // An empty view may carry no pointer, which memcpy must not be given.
  if (bytes.empty()) return;
  size_ += bytes.size();
  const char* p = bytes.data();
  size_t left = bytes.size();
  if (pending_size_ > 0) {
    const size_t take = std::min(left, kBlock - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    left -= take;
    if (pending_size_ < kBlock) return;
    add_blocks(pending_, 1);
    pending_size_ = 0;
  }
  const size_t blocks = left / kBlock;
  add_blocks(p, blocks);
  p += blocks * kBlock;
  left -= blocks * kBlock;
  std::memcpy(pending_, p, left);
  pending_size_ = left;
}

uint64_t BytesFingerprint::value() const {
  uint64_t h = hash_;
  // The unfinished block word by word, its last word padded with zero
  // bytes; the count that follows tells the padding from real zeros.
  for (size_t at = 0; at < pending_size_; at += 4) {
    char word[4] = {0, 0, 0, 0};
    std::memcpy(word, pending_ + at, std::min<size_t>(4, pending_size_ - at));
    h = reduce(static_cast<u128>(h) * key_ + word_at(word));
  }
  return reduce(static_cast<u128>(h) * key_ + size_ % kP);
}

}  // namespace tessorim
