// The process lister's table: one run of zelps for all containers of the
// host, bounded in output and time, and its text turned into each
// container's columns and threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/helpers/helper_backoff.hpp"
#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// Column name (upper case, "COM" read as "CMD", "SPEED" read as "CPU") to
// value, in name order. A line has a handful of columns, so they sit in
// one sorted vector rather than a node per column.
class ColumnMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  ColumnMap() = default;
  // Later duplicates of a name win.
  ColumnMap(std::initializer_list<value_type> columns);

  void insert_or_assign(std::string_view name, std::string value);
  // The same from the value's bytes, made in place when `name` sorts after
  // every name there (as a parse adds them).
  void assign(std::string_view name, std::string_view value);
  size_t erase(std::string_view name);
  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
  // The value of a column that is there (std::out_of_range otherwise).
  const std::string& at(std::string_view name) const;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  bool operator==(const ColumnMap&) const = default;

 private:
  std::vector<value_type> entries_;
};

// One container of the listing: its own line's columns (all but "ID" and
// "TID") and its threads by TID.
struct ListedContainer {
  ColumnMap columns;
  std::map<int64_t, ColumnMap> threads;

  bool operator==(const ListedContainer&) const = default;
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
  std::shared_ptr<const Table> table_;
  // Per container: the start of its (last) container line and the end of
  // the lines that belong to it.
  std::map<uint32_t, std::pair<size_t, size_t>> segments_;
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
std::map<std::string, nlohmann::json> processes_to_json(const std::map<int64_t, ColumnMap>& threads);

// A JSON object with one string member per column.
nlohmann::json columns_to_json(const ColumnMap& columns);

}  // namespace tessorim
