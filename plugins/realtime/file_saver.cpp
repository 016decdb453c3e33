#include "plugins/realtime/file_saver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "plugins/builtin_table.hpp"
#include "core/texts/decimal_digits.hpp"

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

// Writes `v` and a comma at `p`; returns the end.
char* put(char* p, uint64_t v) {
  p = put_decimal(p, v);
  *p++ = ',';
  return p;
}

char* put(char* p, int64_t v) {
  p = put_decimal(p, v);
  *p++ = ',';
  return p;
}

// 23 numbers of at most 20 characters, each with its comma.
constexpr size_t kInfoLineRoom = 23 * 21;

// The text of the last value written in one column, its comma included.
// Containers on one package share their limits, so most lines repeat the
// limits of the line before.
struct ColumnText {
  uint64_t value = 0;
  size_t size = 0;
  // Copied whole, whatever the size: the last remembered column is the
  // 19th of 23, so the room of a line always has this much left there.
  char text[24];
};

// The 19th column starts at most 18 full columns into the line.
static_assert(18 * 21 + sizeof(ColumnText::text) <= kInfoLineRoom, "a remembered column overruns the line");

// The remembered columns: the seven limits.
struct LimitTexts {
  ColumnText lep, lcpu, lmem, lmemphy, lnproc, io, liops;
};

char* put(char* p, uint64_t v, ColumnText& column) {
  if (column.size != 0 && column.value == v) {
    std::memcpy(p, column.text, sizeof column.text);
    return p + column.size;
  }
  char* end = put(p, v);
  column.value = v;
  column.size = static_cast<size_t>(end - p);
  std::memcpy(column.text, p, column.size);
  return end;
}

// Writes the line of one container at `p` (kInfoLineRoom bytes at most);
// returns the end. The digit writer is inlined into each of the 23 fields
// (the compiler calls it otherwise), which takes about a twentieth off the
// file's making.
[[gnu::flatten]] char* put_info_line(char* p, uint32_t id, const ZelUsage& u, LimitTexts& limits) {
  p = put(p, uint64_t{id});
  p = put(p, u.mep);
  p = put(p, u.lep, limits.lep);
  p = put(p, to_i64(u.cpu_usage));
  p = put(p, u.lcpu, limits.lcpu);
  p = put(p, to_i64(u.mem_usage));
  p = put(p, u.lmem, limits.lmem);
  p = put(p, u.mem_fault);
  p = put(p, u.mep_fault);
  p = put(p, u.lmemphy, limits.lmemphy);
  p = put(p, to_i64(u.memphy));
  p = put(p, u.memphy_fault);
  p = put(p, u.lnproc, limits.lnproc);
  p = put(p, to_i64(u.nproc));
  p = put(p, u.nproc_fault);
  p = put(p, uint64_t{0});
  p = put(p, to_i64(u.io_usage / 1024.0));
  p = put(p, u.io / 1024, limits.io);
  p = put(p, u.liops, limits.liops);
  p = put(p, to_i64(u.iops));
  p = put(p, u.cpu_fault);
  p = put(p, u.iops_fault);
  p = put(p, u.io_fault);
  p[-1] = '\n';
  return p;
}

// How many records ahead of the one being written the next is fetched:
// enough to hide a fetch from memory behind the formatting of the lines
// between.
constexpr size_t kPrefetchAhead = 8;

// Sorts rows by their ids (unique: the keys of a map) with a radix sort
// over 11-bit digits, skipping the digits all ids share; `spare` is room of
// the same kind kept between ticks. A tick's ids are thousands of numbers
// in a narrow range, which this sorts in two counting passes.
template <typename Row>
void sort_by_id(std::vector<Row>& rows, std::vector<Row>& spare) {
  constexpr unsigned kDigitBits = 11;
  constexpr uint32_t kDigitMask = (1U << kDigitBits) - 1;
  if (rows.size() < 256) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.first < b.first; });
    return;
  }
  uint32_t any = 0, all = ~0U;
  for (const Row& row : rows) {
    any |= row.first;
    all &= row.first;
  }
  const uint32_t varying = any ^ all;
  spare.resize(rows.size());
  for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
    if (((varying >> shift) & kDigitMask) == 0) continue;
    uint32_t starts[kDigitMask + 1] = {};
    for (const Row& row : rows) ++starts[(row.first >> shift) & kDigitMask];
    uint32_t sum = 0;
    for (uint32_t& start : starts) {
      const uint32_t count = start;
      start = sum;
      sum += count;
    }
    for (const Row& row : rows) spare[starts[(row.first >> shift) & kDigitMask]++] = row;
    rows.swap(spare);
  }
}

}  // namespace

std::string info_line(uint32_t id, const ZelUsage& u) {
  char buf[kInfoLineRoom];
  LimitTexts limits;
  return std::string(buf, put_info_line(buf, id, u, limits));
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

size_t write_info_file(const ZelData& data, StreamedReplace& out, InfoFileScratch& scratch) {
  const ZelUsageMap& usages = *data.zel_usages_5s;
  auto& active = scratch.active;
  active.clear();
  for (const auto& [id, usage] : usages) active.emplace_back(id, &usage);
  sort_by_id(active, scratch.spare_active);

  LimitTexts limits;
  size_t lines = 0;
  for (size_t i = 0; i < active.size(); ++i) {
    // The records are read in id order, not in the order they lie in.
    if (i + kPrefetchAhead < active.size()) __builtin_prefetch(active[i + kPrefetchAhead].second);
    out.commit(put_info_line(out.room(kInfoLineRoom), active[i].first, *active[i].second, limits));
    ++lines;
  }

  auto defaults = usages.find(0);
  if (defaults == usages.end()) {
    if (!data.stats.empty())
      log_warn(kTarget, "FileSaver: no defaults (ZEL 0) in usages, cannot compare custom limits for inactive ZELs");
    return lines;
  }
  // Most rows have the default limits: they are passed over before the
  // usage map is asked whether they are idle.
  auto& idle = scratch.idle;
  idle.clear();
  for (const auto& [id, entry] : data.stats) {
    if (id == 0 || !has_custom_limits(idle_usage(entry, data.ZEL_VERSION, data.procs), defaults->second,
                                      data.ZEL_VERSION))
      continue;
    if (usages.find(id) == usages.end()) idle.emplace_back(id, &entry);
  }
  sort_by_id(idle, scratch.spare_idle);
  for (const auto& [id, entry] : idle) {
    out.commit(put_info_line(out.room(kInfoLineRoom), id, idle_usage(*entry, data.ZEL_VERSION, data.procs), limits));
    ++lines;
  }
  return lines;
}

FileSaver::FileSaver(std::filesystem::path path) : path_(std::move(path)) {}

Status FileSaver::execute(ZelData& data) {
  if (data.zel_usages_5s->empty()) return {};
  auto file = StreamedReplace::begin(path_, buffer_);
  if (!file.ok()) return CoreError::io(file.error().error);
  const size_t lines = write_info_file(data, file.value(), scratch_);
  auto written = file.value().finish();
  if (!written.ok()) return CoreError::io(written.error().error);
  log_debug(kTarget, "FileSaver: wrote " + path_.string(), {{"entries", LogValue(lines)}});
  return {};
}

std::unique_ptr<Plugin> make_file_saver(const BuiltinContext&) {
  return std::make_unique<FileSaver>(paths::host_path(paths::kInfoFile));
}

}  // namespace tessorim
