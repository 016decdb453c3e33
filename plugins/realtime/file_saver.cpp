#include "plugins/realtime/file_saver.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "plugins/builtin_table.hpp"
#include "core/files.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";

// Truncation toward zero, saturating at the 64-bit bounds, NaN as 0.
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Writes `v` and a comma at `p`; returns the end. Most fields of a line
// are single digits (faults, idle usage), written without the general
// conversion.
char* put(char* p, uint64_t v) {
  if (v < 10) {
    *p++ = static_cast<char>('0' + v);
  } else {
    p = std::to_chars(p, p + 20, v).ptr;
  }
  *p++ = ',';
  return p;
}

char* put(char* p, int64_t v) {
  if (v >= 0) return put(p, static_cast<uint64_t>(v));
  p = std::to_chars(p, p + 20, v).ptr;
  *p++ = ',';
  return p;
}

// 23 numbers of at most 20 characters, each with its comma.
constexpr size_t kInfoLineRoom = 23 * 21;

// Writes the line of one container at `p` (kInfoLineRoom bytes at most);
// returns the end.
char* put_info_line(char* p, uint32_t id, const ZelUsage& u) {
  p = put(p, uint64_t{id});
  p = put(p, u.mep);
  p = put(p, u.lep);
  p = put(p, to_i64(u.cpu_usage));
  p = put(p, u.lcpu);
  p = put(p, to_i64(u.mem_usage));
  p = put(p, u.lmem);
  p = put(p, u.mem_fault);
  p = put(p, u.mep_fault);
  p = put(p, u.lmemphy);
  p = put(p, to_i64(u.memphy));
  p = put(p, u.memphy_fault);
  p = put(p, u.lnproc);
  p = put(p, to_i64(u.nproc));
  p = put(p, u.nproc_fault);
  p = put(p, uint64_t{0});
  p = put(p, to_i64(u.io_usage / 1024.0));
  p = put(p, u.io / 1024);
  p = put(p, u.liops);
  p = put(p, to_i64(u.iops));
  p = put(p, u.cpu_fault);
  p = put(p, u.iops_fault);
  p = put(p, u.io_fault);
  p[-1] = '\n';
  return p;
}

}  // namespace

std::string info_line(uint32_t id, const ZelUsage& u) {
  char buf[kInfoLineRoom];
  return std::string(buf, put_info_line(buf, id, u));
}

ZelUsage idle_usage(const ProcZelEntry& p, uint32_t zel_version, uint32_t procs) {
  const uint64_t factor = zel_version < 8 ? 100ULL * procs : 1ULL;
  ZelUsage u;
  u.lep = p.mep_limit;
  u.lcpu = p.cpu_limit * factor;
  u.lmem = p.mem_limit;
  u.lmemphy = p.memphy_limit;
  u.lnproc = p.nproc_limit;
  u.io = p.io_limit * 1024;  // unsigned: wraps
  u.liops = p.iops_limit;
  return u;
}

bool has_custom_limits(const ZelUsage& u, const ZelUsage& d, uint32_t zel_version) {
  return u.lep != d.lep || u.lcpu != d.lcpu || u.lmem != d.lmem || u.lmemphy != d.lmemphy || u.lnproc != d.lnproc ||
         u.io != d.io || (zel_version >= 7 && u.liops != d.liops);
}

size_t write_info_file(const ZelData& data, StreamedReplace& out) {
  const ZelUsageMap& usages = *data.zel_usages_5s;
  // Ids are the map's keys, so sorting by id alone is a total order.
  auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::vector<std::pair<uint32_t, const ZelUsage*>> active;
  active.reserve(usages.size());
  for (const auto& [id, usage] : usages) active.emplace_back(id, &usage);
  std::sort(active.begin(), active.end(), by_id);

  size_t lines = 0;
  for (const auto& [id, usage] : active) {
    out.commit(put_info_line(out.room(kInfoLineRoom), id, *usage));
    ++lines;
  }

  auto defaults = usages.find(0);
  if (defaults == usages.end()) {
    if (!data.stats.empty())
      log_warn(kTarget, "FileSaver: no defaults (ZEL 0) in usages, cannot compare custom limits for inactive ZELs");
    return lines;
  }
  std::vector<std::pair<uint32_t, const ProcZelEntry*>> idle;
  for (const auto& [id, entry] : data.stats)
    if (id != 0 && usages.find(id) == usages.end()) idle.emplace_back(id, &entry);
  std::sort(idle.begin(), idle.end(), by_id);
  for (const auto& [id, entry] : idle) {
    ZelUsage u = idle_usage(*entry, data.ZEL_VERSION, data.procs);
    if (!has_custom_limits(u, defaults->second, data.ZEL_VERSION)) continue;
    out.commit(put_info_line(out.room(kInfoLineRoom), id, u));
    ++lines;
  }
  return lines;
}

FileSaver::FileSaver(std::filesystem::path path) : path_(std::move(path)) {}

Status FileSaver::execute(ZelData& data) {
  if (data.zel_usages_5s->empty()) return {};
  auto file = StreamedReplace::begin(path_, buffer_);
  if (!file.ok()) return CoreError::io(file.error().error);
  const size_t lines = write_info_file(data, file.value());
  auto written = file.value().finish();
  if (!written.ok()) return CoreError::io(written.error().error);
  log_debug(kTarget, "FileSaver: wrote " + path_.string(), {{"entries", LogValue(lines)}});
  return {};
}

std::unique_ptr<Plugin> make_file_saver(const BuiltinContext&) {
  return std::make_unique<FileSaver>(paths::host_path(paths::kInfoFile));
}

}  // namespace tessorim
