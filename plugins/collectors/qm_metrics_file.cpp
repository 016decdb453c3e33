/*
 * Fills the resource objects of an entry from usage or limit records, writes the entries as
 * compact JSON and replaces the file on disk. The add functions do the scaling and clamp integers
 * to the signed 64-bit range, so the text functions only print what they are given. The caller
 * owns the write_failed flag and passes the same one each time, which keeps repeated failures from
 * filling the log.
 */
#include "plugins/collectors/qm_metrics_file.hpp"

#include <cmath>
#include <limits>

#include "core/files.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/saturating.hpp"
#include "plugins/analysis/usage_accumulator.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::qm_collector";

int64_t mul_i64(int64_t a, int64_t b) {
  int64_t out = 0;
  // An overflowing product has two nonzero factors, so their signs alone tell which limit to clamp
  // to.
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

// The unsigned value is clamped before the multiplication; a plain cast could turn a huge limit
// negative.
int64_t mul_u64_i64(uint64_t a, int64_t b) { return mul_i64(saturating_i64(a), b); }

QmNumber rounded_int(double v) { return QmNumber::integer(saturating_i64(std::round(v))); }

QmResource usage_resource(QmNumber a, int64_t f, QmNumber l) { return QmResource{a, f, l}; }
QmResource limit_resource(QmNumber l) { return QmResource{std::nullopt, std::nullopt, l}; }

void append_number(std::string& out, const QmNumber& n) {
  if (n.is_float)
    append_json_double(out, n.f);
  else
    append_json_i64(out, n.i);
}

// An unset resource writes nothing and leaves `first` as it was, so no stray comma appears. Within
// an object "a" and "f" are optional but "l" is always written; a limit-only object looks like
// "ep":{"l":20}.
void append_resource(std::string& out, std::string_view key, const std::optional<QmResource>& r, bool& first) {
  if (!r) return;
  if (!first) out += ',';
  first = false;
  append_json_string(out, key);
  out += ":{";
  bool inner_first = true;
  if (r->a) {
    out += "\"a\":";
    append_number(out, *r->a);
    inner_first = false;
  }
  if (r->f) {
    if (!inner_first) out += ',';
    out += "\"f\":";
    append_json_i64(out, *r->f);
    inner_first = false;
  }
  if (!inner_first) out += ',';
  out += "\"l\":";
  append_number(out, r->l);
  out += '}';
}

void append_text(std::string& out, std::string_view key, std::string_view value, bool& first) {
  if (!first) out += ',';
  first = false;
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

// The key order is kept by hand: a new key has to go at its place in byte order.
void append_metric(std::string& out, const QmMetric& m) {
  out += '{';
  bool first = true;
  append_resource(out, "cpu", m.cpu, first);
  append_text(out, "domain", m.domain, first);
  append_resource(out, "ep", m.ep, first);
  append_resource(out, "io", m.io, first);
  append_resource(out, "iops", m.iops, first);
  append_resource(out, "mysql_cpu", m.mysql_cpu, first);
  append_resource(out, "mysql_io", m.mysql_io, first);
  append_resource(out, "nproc", m.nproc, first);
  append_resource(out, "pmem", m.pmem, first);
  append_text(out, "username", m.username, first);
  // The comma can be fixed because domain and username are written for every entry, even when
  // empty.
  out += ",\"zel_id\":";
  append_json_u64(out, m.zel_id);
  out += '}';
}

void report_once(bool& write_failed, std::string_view message, const std::string& error) {
  if (!write_failed) log_error(kTarget, message, {{"error", log_display(error)}});
  write_failed = true;
}

}  // namespace

uint64_t qm_cpu_factor(uint32_t zel_version, uint32_t procs) {
  // The cast comes first so that the product is computed in 64 bits. Version 7 with 4 procs gives
  // 400.
  return zel_version >= 8 ? 1 : static_cast<uint64_t>(procs) * 100;
}

void add_usage_objects(QmMetric& m, const AggregatedZelUsage& r) {
  // Rounding comes before the division, which leaves two decimals: 1234.6 becomes 1235 and then
  // 12.35.
  m.cpu = usage_resource(QmNumber::real(std::round(r.cpu) / 100.0), r.cpu_fault,
                         QmNumber::real(static_cast<double>(r.cpu_limit) / 100.0));
  m.ep = usage_resource(QmNumber::real(r.mep), r.mep_fault, QmNumber::integer(r.mep_limit));
  // The average is scaled before rounding, so a fraction counts: 2.5 gives 10240. Average and
  // limit use the same factor and stay comparable.
  m.pmem = usage_resource(rounded_int(r.memphy * 4096.0), r.memphy_fault, QmNumber::integer(mul_i64(r.lmemphy, 4096)));
  m.nproc = usage_resource(QmNumber::integer(r.nproc), r.nproc_fault, QmNumber::integer(r.lnproc));
  // This io limit goes in as it stands, while add_limit_objects multiplies the one from the
  // kernel-list row by 1024.
  m.io = usage_resource(rounded_int(r.io), r.io_fault, QmNumber::integer(r.io_limit));
  m.iops = usage_resource(QmNumber::integer(r.iops), r.iops_fault, QmNumber::integer(r.liops));
}

void add_limit_objects(QmMetric& m, const ProcZelEntry& e, uint64_t cpu_factor) {
  uint64_t cpu = 0;
  // A product too large for 64 bits becomes the largest value instead of wrapping to a small
  // limit. With factor 400, a limit of 25 gives 10000 and is written as 100.0.
  if (__builtin_mul_overflow(e.cpu_limit, cpu_factor, &cpu)) cpu = std::numeric_limits<uint64_t>::max();
  m.cpu = limit_resource(QmNumber::real(static_cast<double>(cpu) / 100.0));
  m.ep = limit_resource(QmNumber::integer(saturating_i64(e.mep_limit)));
  m.pmem = limit_resource(QmNumber::integer(mul_u64_i64(e.memphy_limit, 4096)));
  m.nproc = limit_resource(QmNumber::integer(saturating_i64(e.nproc_limit)));
  m.io = limit_resource(QmNumber::integer(mul_u64_i64(e.io_limit, 1024)));
  m.iops = limit_resource(QmNumber::integer(saturating_i64(e.iops_limit)));
}

void add_mysql_usage_objects(QmMetric& m, const DbVexEntry& d, const VexLimits* v) {
  // Each limit falls back to 0 on its own, so one missing value does not hide the other. The error
  // field is not looked at here.
  const int64_t cpu_limit = v != nullptr && v->cpu ? saturating_i64(*v->cpu) : 0;
  const int64_t io_limit = v != nullptr && v->io ? saturating_i64(*v->io * 1024.0) : 0;
  // Rounds to one decimal: 12.34 becomes 12.3. The fault cell stays unset, so no "f" is written
  // for MySQL.
  m.mysql_cpu = QmResource{QmNumber::real(std::round(d.cpu * 10.0) / 10.0), std::nullopt, QmNumber::integer(cpu_limit)};
  // Reads and writes are summed before scaling: 0.5 and 0.25 give 786432.
  m.mysql_io = QmResource{QmNumber::integer(saturating_i64((d.read + d.write) * 1048576.0)), std::nullopt,
                          QmNumber::integer(io_limit)};
}

void add_mysql_limit_objects(QmMetric& m, const VexLimits& v) {
  if (v.error || !v.cpu || !v.io) return;
  m.mysql_cpu = limit_resource(QmNumber::integer(saturating_i64(*v.cpu)));
  m.mysql_io = limit_resource(QmNumber::integer(saturating_i64(*v.io * 1024.0)));
}

// An empty list still gives a valid document, {"zel_stats":[]}, so a period without entries
// replaces the old figures.
std::string qm_document_text(const std::vector<QmMetric>& metrics) {
  std::string out = "{\"zel_stats\":[";
  for (size_t i = 0; i < metrics.size(); ++i) {
    if (i != 0) out += ',';
    append_metric(out, metrics[i]);
  }
  out += "]}";
  return out;
}

bool write_metrics_file(const std::filesystem::path& path, std::string_view text, bool& write_failed) {
  ReplaceOptions options;
  options.create_mode = 0600;
  options.no_follow = false;
  auto written = replace_file(path, text, options);
  if (!written.ok()) {
    // A failure at any step other than the rename is logged as a failed write.
    const std::string_view message = written.error().step == ReplaceStep::Rename
                                         ? "QMCollector: failed to rename temp file"
                                         : "QMCollector: failed to write temp file";
    report_once(write_failed, message, written.error().error.display());
    return false;
  }
  // Success ends the stretch, so the next failure is logged again.
  write_failed = false;
  log_debug(kTarget, "QMCollector: wrote qm_zel.json",
            {{"path", log_display(path.string())}, {"bytes", LogValue(text.size())}});
  return true;
}

}  // namespace tessorim
