// FileSaver: on every tick replaces /var/zel/info, a comma-separated table
// for outside readers: one line of 23 integers per container with a usage
// record this tick (container 0 first), then one per idle container whose
// limits differ from the defaults of container 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "plugins/builtin_plugin.hpp"

namespace tessorim {

// One line of the file, "\n" included, from a container's usage record.
std::string info_line(uint32_t id, const ZelUsage& usage);

// The record of an idle container: zero usage, the limits of its kernel
// row (CPU scaled by 100 × procs below list version 8, I/O in bytes).
ZelUsage idle_usage(const ProcZelEntry& entry, uint32_t zel_version, uint32_t procs);

// Whether an idle container's limits differ from the defaults of
// container 0 (IOPS compared from list version 7 on).
bool has_custom_limits(const ZelUsage& idle, const ZelUsage& defaults, uint32_t zel_version);

// The room write_info_file orders the lines in, kept between ticks: the
// ids and records of the active and of the idle containers.
struct InfoFileScratch {
  std::vector<std::pair<uint32_t, const ZelUsage*>> active, spare_active;
  std::vector<std::pair<uint32_t, const ProcZelEntry*>> idle, spare_idle;
};

// Writes the whole file text of one tick to `out`; returns the number of
// lines in it. Logs the missing-defaults warning when container 0 has no
// usage record.
size_t write_info_file(const ZelData& data, StreamedReplace& out, InfoFileScratch& scratch);

class FileSaver : public BuiltinPlugin<"FileSaver"> {
 public:
  explicit FileSaver(std::filesystem::path path);

  // Writes the file; CoreError::Io when it cannot be written (the previous
  // one stays), nothing at all when the tick has no usage records.
  Status execute(ZelData& data) override;

 private:
  std::filesystem::path path_;
  // The room the file is written through, kept for the next tick.
  std::string buffer_;
  InfoFileScratch scratch_;
};

}  // namespace tessorim
