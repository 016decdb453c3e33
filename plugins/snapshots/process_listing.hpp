// The process lister's table: one run of zelps for all containers of the
// host, bounded in output and time, and its text turned into each
// container's columns and threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/helpers/helper_runner.hpp"

namespace tessorim {

// Column name (upper case, "COM" read as "CMD", "SPEED" as "CPU") to value.
using ColumnMap = std::map<std::string, std::string>;

// One container of the listing: its own line's columns (all but "ID" and
// "TID") and its threads by TID.
struct ListedContainer {
  ColumnMap columns;
  std::map<int64_t, ColumnMap> threads;

  bool operator==(const ListedContainer&) const = default;
};

// Container id to its entry.
using ProcessListing = std::map<uint32_t, ListedContainer>;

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
ProcessListing run_zelps(HelperRunner& runner = real_helper_runner(), uint64_t timeout_secs = kZelpsTimeoutSecs);

// The listing of one complete output text (valid UTF-8). Lines that do
// not fit the table are skipped silently.
ProcessListing parse_zelps_output(std::string_view text);

// One header token upper-cased, "COM" renamed "CMD" and "SPEED" "CPU".
std::string normalize_header_token(std::string_view token);

// Every character below U+0020 or in U+007F..U+009F as "\xHH".
std::string escape_control_chars(std::string_view text);

// One JSON object per thread, keyed by the TID in decimal.
std::map<std::string, nlohmann::json> processes_to_json(const std::map<int64_t, ColumnMap>& threads);

// A JSON object with one string member per column.
nlohmann::json columns_to_json(const ColumnMap& columns);

}  // namespace tessorim
