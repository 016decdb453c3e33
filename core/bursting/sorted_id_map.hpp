// A map from 32-bit container ids to values kept as one vector sorted by
// id: a lookup is a binary search, and an entry costs its own bytes and no
// node. For maps built once and read many times, such as the normal
// limits of every container; an insert of a new id moves the entries
// after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tessorim {

template <typename V>
class SortedIdMap {
 public:
  using key_type = uint32_t;
  using mapped_type = V;
  using value_type = std::pair<uint32_t, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  SortedIdMap() = default;
  // Of two entries naming one id the first stays, as in a hash map.
  SortedIdMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) try_emplace(e.first, e.second);
  }

  // Builds the map from entries in any order; of entries naming one id
  // the last stays.
  static SortedIdMap from_entries(std::vector<value_type> entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    // Keep the last of each run of one id.
    size_t out = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
    entries.resize(out);
    entries.shrink_to_fit();
    SortedIdMap map;
    map.entries_ = std::move(entries);
    return map;
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  iterator find(uint32_t id) { return find_in(entries_.begin(), entries_.end(), id); }
  const_iterator find(uint32_t id) const { return find_in(entries_.cbegin(), entries_.cend(), id); }
  bool contains(uint32_t id) const { return find(id) != end(); }
  size_t count(uint32_t id) const { return contains(id) ? 1 : 0; }
  // Throws std::out_of_range for an id not in the map, as a hash map does.
  const V& at(uint32_t id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("SortedIdMap::at");
    return it->second;
  }
  V& operator[](uint32_t id) { return try_emplace(id, V{}).first->second; }

  std::pair<iterator, bool> try_emplace(uint32_t id, const V& value) {
    auto it = lower_in(entries_.begin(), entries_.end(), id);
    if (it != entries_.end() && it->first == id) return {it, false};
    return {entries_.insert(it, value_type{id, value}), true};
  }
  std::pair<iterator, bool> insert_or_assign(uint32_t id, const V& value) {
    auto got = try_emplace(id, value);
    if (!got.second) got.first->second = value;
    return got;
  }

  bool operator==(const SortedIdMap&) const = default;

 private:
  template <typename It>
  static It lower_in(It first, It last, uint32_t id) {
    return std::lower_bound(first, last, id, [](const value_type& e, uint32_t key) { return e.first < key; });
  }
  // Starts where the id would stand were the ids spread evenly between
  // the first and the last, and widens the range from there: ids that run
  // on without gaps are found at once, and ids spread about evenly within
  // a few steps, where a search of the whole vector takes about log2(n).
  template <typename It>
  static It find_in(It first, It last, uint32_t id) {
    const size_t n = static_cast<size_t>(last - first);
    if (n == 0) return last;
    const uint32_t low = first->first;
    const uint32_t high = (last - 1)->first;
    if (id < low || id > high) return last;
    const size_t guess =
        high == low ? 0 : static_cast<size_t>(uint64_t{id - low} * (n - 1) / uint64_t{high - low});
    It at = first + static_cast<std::ptrdiff_t>(guess);
    if (at->first == id) return at;
    // The id lies after the guess or before it; double the step until it
    // is passed, then search the last step.
    size_t lo = 0;
    size_t hi = 0;
    if (at->first < id) {
      size_t step = 1;
      lo = guess + 1;
      while (lo + step < n && (first + static_cast<std::ptrdiff_t>(lo + step))->first < id) step *= 2;
      hi = std::min(n, lo + step + 1);
    } else {
      size_t step = 1;
      hi = guess;
      while (step <= hi && (first + static_cast<std::ptrdiff_t>(hi - step))->first > id) step *= 2;
      lo = step <= hi ? hi - step : 0;
    }
    It it = lower_in(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(hi), id);
    return it != first + static_cast<std::ptrdiff_t>(hi) && it->first == id ? it : last;
  }

  std::vector<value_type> entries_;
};

}  // namespace tessorim
