// Fuzzes the burster's settings reader: any UTF-8 text gives a map whose
// keys and values are trimmed single-line texts, which written back as
// key=value lines read to the same map; the settings built from it obey
// the checks (positive finite multipliers, samples, quota within the
// window), or the refusal is one of the reader's three messages.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bursting/burster_config.hpp"
#include "core/texts/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The file reader refuses other bytes before any line is looked at.
  if (!tessorim::is_valid_utf8(text)) return 0;
  const tessorim::CfgMap cfg = tessorim::parse_cfg_text(text);

  std::string rewritten;
  for (const auto& [key, value] : cfg) {
    check(key.find('=') == std::string::npos, "a key holds no equal sign", key);
    check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "one line per pair", key);
    check(tessorim::trim_unicode(key) == key && tessorim::trim_unicode(value) == value, "pairs are trimmed",
          key + "=" + value);
    rewritten += key + "=" + value + "\n";
  }
  check(tessorim::parse_cfg_text(rewritten) == cfg, "the pairs written back read the same", rewritten);

  tessorim::Config daemon;
  daemon.server_id = "fuzz-host";
  auto parsed = tessorim::read_burster_config(cfg, daemon);
  if (!parsed.ok()) {
    const std::string shown = parsed.error().display();
    check(starts_with(shown, "BursterConfigError: Missing config keys: ") ||
              starts_with(shown, "BursterConfigError: Invalid config values: ") ||
              shown == "BursterConfigError: Bursting quota must be less than or equal to bursting quota window!",
          "a refusal is one of the reader's messages", shown);
    check(shown.back() == '!', "a refusal ends with an exclamation mark", shown);
    return 0;
  }
  const tessorim::BursterConfig& c = parsed.value();
  check(std::isfinite(c.bursting_cpu_multiplier) && c.bursting_cpu_multiplier > 0, "cpu multiplier is positive");
  check(std::isfinite(c.bursting_io_multiplier) && c.bursting_io_multiplier > 0, "io multiplier is positive");
  check(c.bursting_idle_time_samples_num > 0, "the overload window holds a sample");
  check(c.bursting_quota_sec <= c.bursting_quota_window_sec, "the quota fits the window");
  check(c.server_id == (cfg.count("server_id") ? cfg.at("server_id") : daemon.server_id), "server id as written");
  return 0;
}
