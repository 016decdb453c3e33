// Fuzzes the settings file parser: any text gives a record or an error;
// a record never has a zero interval, timeout or aggregation period, and
// its accepted pairs written back as a file parse to the same settings.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "core/config.hpp"
#include "core/db_url.hpp"
#include "core/texts/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

// Everything about a record that other modules see.
std::string fingerprint(const tessorim::Config& c) {
  std::string out = tessorim::describe_effective_config(c);
  out += '\n';
  out += tessorim::database_url(c);
  out += '\n' + c.connect_string + '\n' + c.db_name + '\n' + c.sqlite_db_path + '\n' + c.log_level + '\n' + c.env;
  out += '\n' + std::to_string(c.interval) + ' ' + std::to_string(c.snapshots_per_minute) + ' ' +
         std::to_string(c.snapshot_compress_level) + ' ' + std::to_string(static_cast<int>(c.litespeed));
  return out;
}

// The keys of `raw` ordered by the line that last set them.
// `repeated` tells whether some key was set more than once.
std::vector<std::string> keys_by_last_mention(std::string_view text, const tessorim::Config& c, bool& repeated) {
  std::map<std::string, size_t> last;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = tessorim::trim_unicode(line);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const bool fresh = last.insert_or_assign(std::string(tessorim::trim_unicode(line.substr(0, eq))), line_no).second;
    if (!fresh) repeated = true;
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : c.raw) keys.push_back(key);
  std::sort(keys.begin(), keys.end(), [&](const std::string& a, const std::string& b) { return last[a] < last[b]; });
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessorim::parse_config(text);
  if (!parsed.ok()) {
    check(parsed.error().kind() == tessorim::ErrorKind::Config, "a refused file is a Config error",
          parsed.error().display());
    return 0;
  }
  const tessorim::Config& config = parsed.value();
  check(config.interval > 0 && config.timeout > 0 && config.aggregation_period > 0,
        "an accepted file has positive interval, timeout and aggregation period");
  check(tessorim::effective_domain_retention_days(config) <= config.keep_history_days,
        "the domain retention never exceeds keep_history_days");
  const std::string_view password = tessorim::connect_string_password(config.connect_string);
  check(password.size() <= config.connect_string.size(), "the password is part of the connect string");

  // The accepted pairs, one per line in the order of their last mention
  // (several keys may name one setting), read back as the same settings.
  std::string rewritten;
  bool repeated = false;
  for (const std::string& key : keys_by_last_mention(text, config, repeated)) {
    rewritten += key + "=" + config.raw.at(key) + "\n";
  }
  auto again = tessorim::parse_config(rewritten);
  check(again.ok(), "accepted pairs written back parse again", rewritten);
  check(again.value().raw == config.raw, "the pairs read back are the pairs written", rewritten);
  // A value that is refused with a warning keeps the earlier one, which
  // the written pairs no longer hold; only files naming each key once
  // must give the very same settings.
  if (!repeated) {
    check(fingerprint(again.value()) == fingerprint(config), "the pairs read back give the same settings", rewritten);
  }
  return 0;
}
