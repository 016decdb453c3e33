// The normal-limits file: every container's limits while it is not
// bursted, one JSON object keyed by container id. Written outside the
// system; the burster and the burst watcher read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/bursting/sorted_id_map.hpp"
#include "core/error.hpp"
#include "core/json/json_record.hpp"
#include "core/zel_limits.hpp"

namespace tessorim {

inline constexpr std::string_view kBursterCommonLogTarget = "tessorim_plugins::burster::common";

// Container id (as the burster's state machines keep it) to its limits:
// read on every tick, built only when the file changes.
using NormalLimitsMap = SortedIdMap<ZelLimits>;

// The record form of ZelLimits: `cpu` and `io` required, the other six
// optional (0); an array of two to eight integers in field order.
const RecordDef<ZelLimits>& zel_limits_record_def();

// Reads the file's text. Keys that are no unsigned 32-bit number ("+"
// allowed, digits only) are dropped after their value has been checked;
// of two keys naming one id the later stays. Fails with the JSON
// reader's text (" at line L column C" at the end).
Result<NormalLimitsMap, std::string> parse_zel_limits_map(std::string_view text);

// Container key, as the file writes it (escapes resolved, not converted),
// to its limits; looked up by any string form of the key.
struct KeyTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using KeyedZelLimits = std::unordered_map<std::string, ZelLimits, KeyTextHash, std::equal_to<>>;

// The same document read with every key kept as its text: a key with a
// leading zero, a sign or no number at all is stored as it stands. Of two
// equal keys the later stays. Fails with the JSON reader's text.
Result<KeyedZelLimits, std::string> parse_zel_limits_by_key(std::string_view text);

// Reads the file. Fails with the read's own error (ENOENT for a missing
// file), or with an error of code EINVAL carrying the JSON reader's text.
Result<NormalLimitsMap, IoError> read_zel_limits_map(const std::filesystem::path& path);

// Where the burster's adjuster gets the normal limits from.
class NormalLimitsSource {
 public:
  virtual ~NormalLimitsSource() = default;
  // The current normal limits; empty when none can be had. Never fails.
  // The map stays valid until the next call.
  virtual const NormalLimitsMap& load_normal_limits() = 0;
};

// Reads the normal-limits file on every call; it is parsed again only when
// its bytes differ from those of the last good parse (told by their count
// and keyed fingerprint, see bytes_fingerprint.hpp). A missing file logs a
// warning, any other failure an error; both give an empty map.
class NormalLimitsFile : public NormalLimitsSource {
 public:
  // The daemon's file, /var/run/kolvarenix/effective-normal-limits.
  NormalLimitsFile();
  explicit NormalLimitsFile(std::filesystem::path path);

  const NormalLimitsMap& load_normal_limits() override;
  const std::filesystem::path& path() const { return path_; }
  // How many times the file's bytes have been parsed.
  uint64_t parses() const { return parses_; }

 private:
  // Reads the file and, when its bytes are new, parses it.
  Result<void, IoError> refresh();
  // Checks and parses `text`, the whole file; on success map_ holds it.
  Result<void, IoError> parse(const std::string& text);

  std::filesystem::path path_;
  uint64_t key_;
  NormalLimitsMap map_;
  // The fingerprint and size of the bytes map_ was parsed from, valid
  // while parsed_ is set.
  uint64_t parsed_fingerprint_ = 0;
  uint64_t parsed_size_ = 0;
  bool parsed_ = false;
  uint64_t parses_ = 0;
  // One piece of the file at a time, on its way into the fingerprint.
  std::string scratch_;
};

}  // namespace tessorim
