// The process lister's table: one run of zelps for all containers of the
// host, bounded in output and time, and its text turned into each
// container's columns and threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/helpers/helper_backoff.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// (key, value) pairs in ascending key order, each key once: a view of
// storage held elsewhere, searched by halves.
template <typename Key, typename Value>
class SortedPairs {
 public:
  using value_type = std::pair<Key, Value>;
  using const_iterator = const value_type*;

  SortedPairs() = default;
  SortedPairs(const value_type* first, size_t size) : first_(first), size_(size) {}

  const_iterator begin() const { return first_; }
  const_iterator end() const { return first_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator find(const Key& key) const {
    const auto it = std::lower_bound(begin(), end(), key, [](const value_type& p, const Key& k) { return p.first < k; });
    return it != end() && it->first == key ? it : end();
  }
  size_t count(const Key& key) const { return find(key) == end() ? 0 : 1; }
  // The value of a key that is there (std::out_of_range otherwise).
  const Value& at(const Key& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("no such key in the listing");
    return it->second;
  }
  bool operator==(const SortedPairs& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

 private:
  const value_type* first_ = nullptr;
  size_t size_ = 0;
};

// A line's columns: name to value, each name upper case ("COM" read as
// "CMD", "SPEED" read as "CPU"). Views of the storage of the entry they
// came with, valid while a copy of it lives.
using ListedColumns = SortedPairs<std::string_view, std::string_view>;

// A container's threads: TID to columns.
using ListedThreads = SortedPairs<int64_t, ListedColumns>;

// One container of the listing: its own line's columns (all but "ID" and
// "TID") and its threads by TID. The values are views of the listing's
// text, or of strings made for the entry where a value is not in the text
// as it stands (escaped, or its tokens joined); copies share that storage.
class ListedContainer {
 public:
  ListedColumns columns;
  ListedThreads threads;

  bool operator==(const ListedContainer& other) const {
    return columns == other.columns && threads == other.threads;
  }

 private:
  friend class ProcessListing;
  std::shared_ptr<const void> storage_;
};

// Container id to its entry. One pass over the output finds every
// container line; a container's columns and threads are parsed from its
// own lines when it is asked for, since a snapshot run wants those of a few
// faulting accounts out of thousands. Copies share the output text.
class ProcessListing {
 public:
  ProcessListing() = default;

  bool empty() const { return segments_.empty(); }
  size_t size() const { return segments_.size(); }
  size_t count(uint32_t id) const { return segments_.count(id); }
  // The container ids, ascending.
  std::vector<uint32_t> ids() const;
  // The container's entry, or none.
  std::optional<ListedContainer> find(uint32_t id) const;
  // The entry of a container that is there (std::out_of_range otherwise).
  ListedContainer at(uint32_t id) const;

 private:
  friend ProcessListing parse_zelps_output(std::string text);
  struct Table;
  struct EntryStorage;
  // The lines that belong to a container: from the start of its (last)
  // container line to `end`, `lines` of them.
  struct Segment {
    size_t begin = 0, end = 0, lines = 0;
  };
  std::shared_ptr<const Table> table_;
  std::map<uint32_t, Segment> segments_;
};

// At most this much of zelps' standard output is read.
inline constexpr size_t kZelpsOutputCap = 16777216;
// A zelps that neither ends nor writes is killed after this long, so one
// snapshot run cannot hang on it.
inline constexpr uint64_t kZelpsTimeoutSecs = 10;

// The argument vector zelps is started with (after the program).
const std::vector<std::string>& zelps_arguments();

// Runs zelps (the host's fixed path) through `runner` and parses its
// output; an empty listing on every failure, each logged as a warning
// except a program that cannot be started.
// With `backoff`, a zelps that timed out is not started again until its
// back-off has passed (an empty listing meanwhile).
ProcessListing run_zelps(HelperRunner& runner = real_helper_runner(), uint64_t timeout_secs = kZelpsTimeoutSecs,
                         HelperBackoff* backoff = nullptr);

// The listing of one complete output text (valid UTF-8). Lines that do
// not fit the table are skipped silently.
ProcessListing parse_zelps_output(std::string text);

// One header token upper-cased, "COM" renamed "CMD" and "SPEED" "CPU".
std::string normalize_header_token(std::string_view token);

// Every character below U+0020 or in U+007F..U+009F as "\xHH".
std::string escape_control_chars(std::string_view text);

// One JSON object per thread, keyed by the TID in decimal.
std::map<std::string, nlohmann::json> processes_to_json(const ListedThreads& threads);

// A JSON object with one string member per column.
nlohmann::json columns_to_json(const ListedColumns& columns);

}  // namespace tessorim
