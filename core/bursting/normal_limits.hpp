// The normal-limits file: every container's limits while it is not
// bursted, one JSON object keyed by container id. Written outside the
// system; the burster and the burst watcher read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json/json_record.hpp"
#include "core/zel_limits.hpp"

namespace tessorim {

inline constexpr std::string_view kBursterCommonLogTarget = "tessorim_plugins::burster::common";

// Container id (as the burster's state machines keep it) to its limits.
using NormalLimitsMap = std::unordered_map<uint32_t, ZelLimits>;
// A map shared with its source, which may hand the same one out again.
using SharedNormalLimits = std::shared_ptr<const NormalLimitsMap>;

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
  // The current normal limits (never null); empty when none can be had.
  // Never fails.
  virtual SharedNormalLimits load_normal_limits() = 0;
};

// What identifies one version of a file's content: any write to the
// file, or another file put in its place, changes at least one of these.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Looks at the normal-limits file on every call and parses it again
// whenever it may have changed; an unchanged file gives the map parsed
// before (see load_normal_limits). A missing file logs a warning, any
// other failure an error; both give an empty map.
class NormalLimitsFile : public NormalLimitsSource {
 public:
  // The daemon's file, /var/run/kolvarenix/effective-normal-limits.
  NormalLimitsFile();
  // `clock` tells the time a reading began (tests move it).
  explicit NormalLimitsFile(std::filesystem::path path, Clock& clock = real_clock())
      : path_(std::move(path)), clock_(&clock) {}

  SharedNormalLimits load_normal_limits() override;
  const std::filesystem::path& path() const { return path_; }
  // How many times the file was opened and read.
  uint64_t reads() const { return reads_; }

 private:
  std::filesystem::path path_;
  Clock* clock_;
  // The last good parse and the stamp of the file it came from; kept only
  // when that stamp can be trusted to change with any later write.
  std::optional<FileStamp> stamp_;
  SharedNormalLimits parsed_;
  int64_t read_started_ = 0;  // wall-clock nanoseconds
  uint64_t reads_ = 0;
};

}  // namespace tessorim
