/*
 * Reads processor facts from cpuinfo text and judges from the kernel's time counters whether the
 * host is overloaded. For the second task a StatSource delivers ten running counters;
 * check_overload subtracts the previous sample, takes the idle part of the difference and averages
 * it with earlier shares kept in a ring. The detector changes this state without a lock, so calls
 * on one object must not overlap.
 */
#include "core/overload.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <string>

#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

constexpr uint64_t kOneGigahertz = 1000000000ULL;

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Calls fn(line) for every line, a "\r" before the "\n" removed; a last line
// without newline counts, a newline at the very end starts none.
template <typename F>
void for_each_line(std::string_view text, F&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

bool contains_lower(std::string_view line, std::string_view needle) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(needle) != std::string::npos;
}

bool is_processor_line(std::string_view line) {
  return line.find(':') != std::string_view::npos && contains_lower(line, "processor");
}

// Digits with at most one leading "+", within 64 bits.
std::optional<uint64_t> parse_counter(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // A value past 64 bits is refused, not wrapped: 18446744073709551616 gives nullopt.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// A float of megahertz as whole hertz: fractions cut off, negative or NaN
// gives 0, beyond the 64-bit range the largest value.
uint64_t mhz_to_hz(double mhz) {
  const double hz = mhz * 1000000.0;
  if (std::isnan(hz) || hz <= 0.0) return 0;
  // The limit is 2^64, which a double holds exactly, unlike the largest uint64_t. Converting a
  // double at or above it would be undefined.
  if (hz >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(hz);
}

// x raised to a non-negative integer power by repeated squaring.
double powi(double x, size_t n) {
  // For n = 5, binary 101, r is multiplied by x and then by x^4. The loop stops before a further,
  // unneeded squaring, and n = 0 gives 1.
  double r = 1.0;
  for (;;) {
    if (n & 1u) r *= x;
    n /= 2;
    if (n == 0) break;
    x *= x;
  }
  return r;
}

}  // namespace

CpuFacts count_processors(std::string_view cpuinfo) {
  uint32_t count = 0;
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (is_processor_line(line)) ++count;
  });
  return {static_cast<uint64_t>(count) * kOneGigahertz, count};
}

CpuFacts cpu_mhz(std::string_view cpuinfo) {
  uint32_t count = 0;
  uint64_t sum = 0;
  for_each_line(cpuinfo, [&](std::string_view line) {
    if (is_processor_line(line)) ++count;
    if (!contains_lower(line, "cpu mhz")) return;
    // "cpu MHz : 2400.5" splits into "cpu", "MHz", ":" and the clock, so the number is field 3 and
    // adds 2400500000. A line with fewer fields or an unreadable number adds nothing.
    auto fields = split_unicode_whitespace(line);
    if (fields.size() < 4) return;
    auto mhz = parse_f64(fields[3]);
    if (mhz.ok()) sum += mhz_to_hz(mhz.value());  // wraps modulo 2^64
  });
  return {sum, count};
}

CpuFacts read_cpuinfo(uint32_t zel_version) {
  return read_cpuinfo(zel_version, paths::host_path(paths::kProcCpuinfo));
}

CpuFacts read_cpuinfo(uint32_t zel_version, const std::filesystem::path& cpuinfo_path) {
  auto text = read_utf8_file(cpuinfo_path);
  if (!text.ok()) return {kOneGigahertz, 1};
  return zel_version >= 5 ? count_processors(text.value()) : cpu_mhz(text.value());
}

// Collects numbers until all ten slots are full. A field that is no counter is skipped without
// using a slot, so later numbers move up, and fields after the tenth number are not looked at.
std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view line) {
  CpuTimes times{};
  size_t kept = 0;
  bool first = true;
  size_t i = 0;
  while (i < line.size() && kept < times.size()) {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    std::string_view field = line.substr(start, i - start);
    if (first) {
      first = false;  // the line's name ("cpu"), whatever it says
      continue;
    }
    if (auto v = parse_counter(field)) times[kept++] = *v;
  }
  if (kept < times.size()) return std::nullopt;
  return times;
}

std::optional<CpuTimes> read_proc_stat() { return read_proc_stat(paths::host_path(paths::kProcStat)); }

std::optional<CpuTimes> read_proc_stat(const std::filesystem::path& stat_path) {
  auto text = read_utf8_file(stat_path);
  if (!text.ok() || text.value().empty()) return std::nullopt;
  std::string_view all = text.value();
  std::string_view first = all.substr(0, all.find('\n'));
  return parse_proc_stat_cpu(first);
}

ProcStatSource::ProcStatSource() : path_(paths::host_path(paths::kProcStat)) {}

CpuTimes ProcStatSource::sample() { return read_proc_stat(path_).value_or(CpuTimes{}); }

// A window of at least 1 keeps the division by sum and the modulo in check_overload valid. With a
// window of 2 the raw weights 1 and 0.9 become about 0.526 and 0.474.
OverloadDetector::OverloadDetector(std::unique_ptr<StatSource> source, size_t window, double threshold)
    : source_(std::move(source)), window_(window == 0 ? 1 : window), threshold_(threshold) {
  weights_.resize(window_);
  double sum = 0.0;
  for (size_t j = 0; j < window_; ++j) {
    weights_[j] = powi(0.9, j);
    sum += weights_[j];
  }
  for (double& w : weights_) w /= sum;
  ring_.assign(window_, 0.0);
}

OverloadCheck OverloadDetector::check_overload() {
  const CpuTimes now = source_->sample();
  // The first call has no earlier sample, so it judges the raw counters as they stand.
  CpuTimes delta = now;
  if (previous_) {
    for (size_t k = 0; k < now.size(); ++k) delta[k] = now[k] - (*previous_)[k];  // wraps modulo 2^64
  }
  previous_ = now;

  uint64_t total = 0;
  for (uint64_t d : delta) total += d;
  // 80 idle ticks out of 100 give 0.8. Without any movement the share is 0, which counts as fully
  // busy.
  const double share = total == 0 ? 0.0 : static_cast<double>(delta[kIdleIndex]) / static_cast<double>(total);

  if (count_ == window_) {
    ring_[head_] = share;  // overwrite the oldest; the next one becomes oldest
    head_ = (head_ + 1) % window_;
  } else {
    ring_[(head_ + count_) % window_] = share;
    ++count_;
  }

  double sum = 0.0;
  double used = 0.0;
  for (size_t i = 0; i < count_; ++i) {
    sum += ring_[(head_ + i) % window_] * weights_[i];
    used += weights_[i];
  }
  // The weights add up to 1 only over a full window. Before that the sum is divided by the weights
  // used, so a single share of 0.5 gives a mean of 0.5.
  const double mean = count_ < window_ ? sum / used : sum;

  if (log_enabled(LogLevel::Debug, kOverloadLogTarget)) {
    log_debug(kOverloadLogTarget,
              "Current idle time: " + format_float_display(mean) + ", threshold " + format_float_display(threshold_));
  }
  // A mean equal to the threshold is not an overload. A mean of 0.8 with a threshold of 0.2 gives
  // no overload and a load of 0.2.
  return {mean < threshold_, 1.0 - mean};
}

}  // namespace tessorim
