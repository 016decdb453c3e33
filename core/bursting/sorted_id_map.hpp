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
  template <typename It>
  static It find_in(It first, It last, uint32_t id) {
    It it = lower_in(first, last, id);
    return it != last && it->first == id ? it : last;
  }

  std::vector<value_type> entries_;
};

}  // namespace tessorim
