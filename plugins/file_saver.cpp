/*
 * Writes container usage to a text file, one comma-separated line per container. Those in the
 * usage map come first, sorted by id; idle ones follow, also sorted, but only if their limits
 * differ from the defaults held under id 0. The text is built whole in memory and then replaces
 * the output file. A tick with no usages leaves the file as it was.
 */
#include "plugins/file_saver.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "plugins/output_file.hpp"
#include "plugins/realtime_factories.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";

// Truncation toward zero, saturating at the 64-bit bounds, NaN as 0.
int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The constant rounds to 2^63 as a double, so this catches every value too large for the cast
  // below.
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void put(std::string& out, uint64_t v) {
  // A 64-bit value takes at most 20 characters, sign included, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  out += ',';
}

void put(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
  out += ',';
}

}  // namespace

std::string info_line(uint32_t id, const ZelUsage& u) {
  std::string out;
  out.reserve(160);
  put(out, uint64_t{id});
  put(out, u.mep);
  put(out, u.lep);
  put(out, to_i64(u.cpu_usage));
  put(out, u.lcpu);
  put(out, to_i64(u.mem_usage));
  put(out, u.lmem);
  put(out, u.mem_fault);
  put(out, u.mep_fault);
  put(out, u.lmemphy);
  put(out, to_i64(u.memphy));
  put(out, u.memphy_fault);
  put(out, u.lnproc);
  put(out, to_i64(u.nproc));
  put(out, u.nproc_fault);
  // A constant 0 fills the sixteenth place, which keeps the later fields in position.
  put(out, uint64_t{0});
  // Divided before the fraction is cut off: 1536 gives 1.
  put(out, to_i64(u.io_usage / 1024.0));
  put(out, u.io / 1024);
  put(out, u.liops);
  put(out, to_i64(u.iops));
  put(out, u.cpu_fault);
  put(out, u.iops_fault);
  put(out, u.io_fault);
  // Every put leaves a comma behind, so the last one is turned into the line end.
  out.back() = '\n';
  return out;
}

ZelUsage idle_usage(const ProcZelEntry& p, uint32_t zel_version, uint32_t procs) {
  // Below version 8 a limit of 50 with 4 procs becomes 20000; from version 8 on it stays 50.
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

// A differing liops alone does not count as custom below version 7.
bool has_custom_limits(const ZelUsage& u, const ZelUsage& d, uint32_t zel_version) {
  return u.lep != d.lep || u.lcpu != d.lcpu || u.lmem != d.lmem || u.lmemphy != d.lmemphy || u.lnproc != d.lnproc ||
         u.io != d.io || (zel_version >= 7 && u.liops != d.liops);
}

std::string info_file_text(const ZelData& data, size_t& lines) {
  const ZelUsageMap& usages = *data.zel_usages_5s;
  std::vector<uint32_t> active;
  active.reserve(usages.size());
  for (const auto& [id, usage] : usages) active.push_back(id);
  std::sort(active.begin(), active.end());

  std::string out;
  out.reserve((usages.size() + 16) * 96);
  lines = 0;
  for (uint32_t id : active) {
    out += info_line(id, usages.at(id));
    ++lines;
  }

  // Idle containers can only be judged against id 0, so without it the active lines are the whole
  // result.
  auto defaults = usages.find(0);
  if (defaults == usages.end()) {
    if (!data.stats.empty())
      log_warn(kTarget, "FileSaver: no defaults (ZEL 0) in usages, cannot compare custom limits for inactive ZELs");
    return out;
  }
  std::vector<uint32_t> idle;
  for (const auto& [id, entry] : data.stats)
    if (id != 0 && usages.find(id) == usages.end()) idle.push_back(id);
  std::sort(idle.begin(), idle.end());
  for (uint32_t id : idle) {
    ZelUsage u = idle_usage(data.stats.at(id), data.ZEL_VERSION, data.procs);
    if (!has_custom_limits(u, defaults->second, data.ZEL_VERSION)) continue;
    out += info_line(id, u);
    ++lines;
  }
  return out;
}

FileSaver::FileSaver(std::filesystem::path path) : path_(std::move(path)) {}

Status FileSaver::execute(ZelData& data) {
  if (data.zel_usages_5s->empty()) return {};
  size_t lines = 0;
  std::string text = info_file_text(data, lines);
  auto written = replace_output_file(path_, text);
  if (!written.ok()) return CoreError::io(written.error().error);
  log_debug(kTarget, "FileSaver: wrote " + path_.string(), {{"entries", LogValue(lines)}});
  return {};
}

std::unique_ptr<Plugin> make_file_saver(const BuiltinContext&) {
  return std::make_unique<FileSaver>(paths::host_path(paths::kInfoFile));
}

}  // namespace tessorim
