// Host processor facts (count and total clock) and the overload detector
// that the burster and the burst watcher use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tessorim {

inline constexpr std::string_view kOverloadLogTarget = "tessorim_core::overload";

// The host's processors: total clock in hertz and processor count.
struct CpuFacts {
  uint64_t total_hz = 0;
  uint32_t count = 0;
  bool operator==(const CpuFacts&) const = default;
};

// (count x 1 GHz, count) from the text of /proc/cpuinfo.
CpuFacts count_processors(std::string_view cpuinfo);
// (sum of the "cpu MHz" clocks in hertz, count) from /proc/cpuinfo.
CpuFacts cpu_mhz(std::string_view cpuinfo);
// The facts for a kernel list version: counted for versions 5 and above,
// summed clocks below. (1 GHz, 1) when the file cannot be read.
CpuFacts read_cpuinfo(uint32_t zel_version);
CpuFacts read_cpuinfo(uint32_t zel_version, const std::filesystem::path& cpuinfo_path);

// The ten counters of /proc/stat's aggregate line, in kernel order; index 3
// is the idle time.
using CpuTimes = std::array<uint64_t, 10>;
inline constexpr size_t kIdleIndex = 3;

// The first ten numbers after the line's first field; none with fewer.
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view line);
// The first line of /proc/stat parsed; none when unreadable or empty.
std::optional<CpuTimes> read_proc_stat();
std::optional<CpuTimes> read_proc_stat(const std::filesystem::path& stat_path);

// Where the detector takes its counters from.
class StatSource {
 public:
  virtual ~StatSource() = default;
  virtual CpuTimes sample() = 0;
};

// Counters from /proc/stat; ten zeros whenever it cannot be read or parsed.
class ProcStatSource : public StatSource {
 public:
  ProcStatSource();
  explicit ProcStatSource(std::filesystem::path stat_path) : path_(std::move(stat_path)) {}
  CpuTimes sample() override;

 private:
  std::filesystem::path path_;
};

// The outcome of one check: overloaded when the weighted mean idle share is
// below the threshold; the load is 1 minus that mean.
struct OverloadCheck {
  bool is_overloaded = false;
  double server_load = 0.0;
};

// Keeps a window of the last N idle shares with fixed weights 0.9^j
// (normalised), the oldest share weighted most.
class OverloadDetector {
 public:
  // A window of 0 is taken as 1.
  OverloadDetector(std::unique_ptr<StatSource> source, size_t window, double threshold);

  // Takes one sample, moves the window by one share and judges the host.
  OverloadCheck check_overload();

  const std::vector<double>& weights() const { return weights_; }

 private:
  std::unique_ptr<StatSource> source_;
  size_t window_;
  double threshold_;
  std::vector<double> weights_;
  std::vector<double> ring_;  // N slots; the oldest share at head_
  size_t head_ = 0;
  size_t count_ = 0;
  std::optional<CpuTimes> previous_;
};

}  // namespace tessorim
