// The main list's rows by container id, for the container collector: which
// ids the main list holds, which of its rows is the one that counts for an
// id (the last: a later row replaces an earlier one), and whether that row
// has been placed in the reading yet.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/records.hpp"

namespace tessorim {

class MainRowIndex {
 public:
  // One id's entry: the index of its last row in the main list, and the
  // marks of a used entry and of a placed row in the row's top bits.
  struct Slot {
    uint32_t id = 0;
    uint32_t row_marks = 0;
    uint32_t row() const { return row_marks & kRowBits; }
    bool placed() const { return (row_marks & kPlaced) != 0; }
    void mark_placed() { row_marks |= kPlaced; }
  };

  // Indexes `rows` (fewer than 2^30) by id, dropping what an earlier call
  // indexed; the room serves again. `skip_id` is left out.
  void build(const std::vector<ProcZelEntry>& rows, uint32_t skip_id) {
    // A power-of-two table at most half full keeps the probe runs short;
    // the id is spread over the table by Fibonacci hashing.
    size_t size = 16;
    while (size < 2 * rows.size()) size *= 2;
    shift_ = 64 - std::countr_zero(size);
    slots_.assign(size, Slot{});
    for (size_t i = 0; i < rows.size(); ++i) {
      const uint32_t id = rows[i].id;
      if (id == skip_id) continue;
      size_t at = home(id);
      while ((slots_[at].row_marks & kUsed) != 0 && slots_[at].id != id) at = (at + 1) & (size - 1);
      slots_[at].id = id;
      slots_[at].row_marks = static_cast<uint32_t>(i) | kUsed;
    }
  }

  // The entry of `id`; null when the main list has no row of it.
  Slot* find(uint32_t id) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = home(id); (slots_[at].row_marks & kUsed) != 0; at = (at + 1) & mask)
      if (slots_[at].id == id) return &slots_[at];
    return nullptr;
  }

 private:
  static constexpr uint32_t kUsed = 1u << 31;
  static constexpr uint32_t kPlaced = 1u << 30;
  static constexpr uint32_t kRowBits = kPlaced - 1;

  size_t home(uint32_t id) const { return static_cast<size_t>((uint64_t{id} * 0x9E3779B97F4A7C15ull) >> shift_); }

  // Never empty: a table of 16 entries before the first build.
  std::vector<Slot> slots_ = std::vector<Slot>(16);
  int shift_ = 60;
};

}  // namespace tessorim
