// The monitoring metrics document: one entry per account with its period
// averages, faults and limits (or only its current limits) and its MySQL
// figures under the database vexator, and its atomic replacement on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "plugins/helpers/vex_helper.hpp"

namespace tessorim {

// A number cell: written as a float ("100.0") or as a signed integer.
struct QmNumber {
  bool is_float = false;
  double f = 0.0;
  int64_t i = 0;

  static QmNumber real(double v) { return {true, v, 0}; }
  static QmNumber integer(int64_t v) { return {false, 0.0, v}; }
  bool operator==(const QmNumber&) const = default;
};

// One resource object: "a" (average), "f" (faults) and "l" (limit).
struct QmResource {
  std::optional<QmNumber> a;
  std::optional<int64_t> f;
  QmNumber l;
  bool operator==(const QmResource&) const = default;
};

// One account's entry of the document.
struct QmMetric {
  uint32_t zel_id = 0;
  std::string username;
  std::string domain;
  std::optional<QmResource> cpu, ep, io, iops, nproc, pmem, mysql_cpu, mysql_io;
};

// The CPU factor of kernel-list limits: 1 from version 8, else procs x 100.
uint64_t qm_cpu_factor(uint32_t zel_version, uint32_t procs);

// The six resource objects from the account's closed-period record.
void add_usage_objects(QmMetric& metric, const AggregatedZelUsage& usage);
// The six limit-only objects from the account's kernel-list row.
void add_limit_objects(QmMetric& metric, const ProcZelEntry& entry, uint64_t cpu_factor);
// The MySQL objects from the account's vexator usage, with its limits (0
// where there are none).
void add_mysql_usage_objects(QmMetric& metric, const DbVexEntry& usage, const VexLimits* limits);
// The MySQL limit-only objects; added only when the entry has no error and
// both limits.
void add_mysql_limit_objects(QmMetric& metric, const VexLimits& limits);

// The compact document {"zel_stats":[...]}, keys in byte order.
std::string qm_document_text(const std::vector<QmMetric>& metrics);

// Replaces `path` with `text` through "<path>.tmp" (created exclusively,
// mode 0600, then renamed). Logs a failure once per stretch, tracked in
// `write_failed`; returns whether the file was replaced.
bool write_metrics_file(const std::filesystem::path& path, std::string_view text, bool& write_failed);

}  // namespace tessorim
