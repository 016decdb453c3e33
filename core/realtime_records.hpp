// The records of the real-time top file: one entry per account or
// reseller, the entry's domains, and the usage and limit sets of both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessorim {

// One figure wrapped in an object with the single member "all".
struct TopFileScalar {
  double all = 0.0;

  bool operator==(const TopFileScalar&) const = default;
};

// One set of figures, used for usage and for limits alike.
struct TopFileMetrics {
  TopFileScalar cpu;
  TopFileScalar io;
  double iops = 0.0;
  double ep = 0.0;
  double mem = 0.0;
  double pno = 0.0;

  bool operator==(const TopFileMetrics&) const = default;
};

// One domain container of an account.
struct TopFileDomain {
  uint32_t id = 0;
  std::optional<std::string> name;  // member left out when absent
  std::string docroot;              // always written, also when empty
  TopFileMetrics usage;
  TopFileMetrics limit;

  bool operator==(const TopFileDomain&) const = default;
};

// One account's or one reseller's current usage.
struct TopFileEntry {
  uint32_t id = 0;
  TopFileMetrics usage;
  TopFileMetrics limit;
  std::vector<TopFileDomain> domains;  // member left out when empty

  bool operator==(const TopFileEntry&) const = default;
};

// The JSON object of one set of figures (NaN and infinities as null).
nlohmann::json top_metrics_to_json(const TopFileMetrics& metrics);

// A JSON array with one object per entry, in list order. Cannot fail.
nlohmann::json top_entries_to_json(const std::vector<TopFileEntry>& entries);

}  // namespace tessorim
