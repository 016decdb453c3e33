/*
 * Turns settings text into a key map, and that map into a checked record of burster settings.
 * parse_cfg_text builds the map, from a file's text when called by read_cfg_file, and does not
 * judge keys or values. read_burster_config then pulls the required numbers through one
 * RequiredKeys object, which gathers failures instead of stopping at the first. Its checks run in
 * stages: missing or unparsable keys, then single values, then quota against window. Each stage
 * returns on failure, so later ones can rely on what earlier ones established.
 */
#include "core/bursting/burster_config.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// Reads the required keys in order, collecting parse errors and the keys
// that are missing (absent or unparsable).
class RequiredKeys {
 public:
  explicit RequiredKeys(const CfgMap& cfg) : cfg_(cfg) {}

  std::optional<uint64_t> whole(std::string_view key) {
    const std::string* text = find(key);
    if (text == nullptr) return std::nullopt;
    auto v = parse_u64(*text);
    if (!v.ok()) return refused(key, v.error());
    return v.value();
  }

  std::optional<double> decimal(std::string_view key) {
    const std::string* text = find(key);
    if (text == nullptr) return std::nullopt;
    // Empty text is refused here with its own message and never reaches parse_f64.
    if (text->empty()) return refused(key, std::string(kFloatEmpty));
    auto v = parse_f64(*text);
    if (!v.ok()) return refused(key, v.error());
    return v.value();
  }

  const std::vector<std::string>& parse_errors() const { return errors_; }
  const std::vector<std::string_view>& missing() const { return missing_; }

 private:
  // An absent key goes only into missing_, so the logged warning does not mention it. The returned
  // pointer refers into the caller's map.
  const std::string* find(std::string_view key) {
    auto it = cfg_.find(key);
    if (it == cfg_.end()) {
      missing_.push_back(key);
      return nullptr;
    }
    return &it->second;
  }
  // Records the key in both lists, so it is explained in the warning and also named in the
  // returned error. The nullopt_t result converts to the optional type of either caller.
  std::nullopt_t refused(std::string_view key, const std::string& error) {
    errors_.push_back("* " + std::string(key) + ": " + error);
    missing_.push_back(key);
    return std::nullopt;
  }

  const CfgMap& cfg_;
  std::vector<std::string> errors_;
  // Holds views, not copies: the key texts must outlive this object, as the string literals passed
  // below do.
  std::vector<std::string_view> missing_;
};

std::string join(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::string_view k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// A multiplier scales a normal limit: 0 or NaN would set a limit of 0,
// infinity an unlimited one, a negative value a meaningless one.
bool valid_multiplier(double m) { return std::isfinite(m) && m > 0; }

}  // namespace

CfgMap parse_cfg_text(std::string_view text) {
  CfgMap out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // For "a=1\nb=2" the first pass moves pos to 4; the second finds no line feed and sets pos to
    // 7, the size, which ends the loop.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_unicode(line.substr(0, eq));
    // Later "=" signs stay in the value: "a=b=c" gives key "a" and value "b=c".
    std::string_view value = trim_unicode(line.substr(eq + 1));
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(std::string(key), std::string(value));
    } else {
      it->second.assign(value);
    }
  }
  return out;
}

Result<CfgMap, IoError> read_cfg_file(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::move(text).error();
  return parse_cfg_text(text.value());
}

Result<BursterConfig, BursterConfigError> read_burster_config(const CfgMap& cfg, const Config& config) {
  BursterConfig out;
  out.bursting_enabled = cfg_bool(cfg, "bursting_enabled");
  auto server = cfg.find(std::string_view("server_id"));
  // A server_id that is present but empty still wins over the default.
  out.server_id = server != cfg.end() ? server->second : config.server_id;
  out.bursting_debug_mode = cfg_bool(cfg, "bursting_debug_mode");

  RequiredKeys keys(cfg);
  // All seven keys are read before any result is tested, so one error can name every missing key,
  // in the order of these calls.
  auto quota = keys.whole("bursting_quota_sec");
  auto window = keys.whole("bursting_quota_window_sec");
  auto cpu_mult = keys.decimal("bursting_cpu_multiplier");
  auto io_mult = keys.decimal("bursting_io_multiplier");
  auto idle = keys.decimal("bursting_idle_time_threshold");
  auto dump = keys.whole("bursting_database_dump_period_sec");
  auto samples = keys.whole("bursting_idle_time_samples_num");

  if (!keys.parse_errors().empty()) {
    std::string text = "Failed to parse some config keys:\n";
    for (size_t i = 0; i < keys.parse_errors().size(); ++i) {
      if (i > 0) text += '\n';
      text += keys.parse_errors()[i];
    }
    log_warn(kBursterConfigLogTarget, text);
  }
  // Each empty optional has left its key in missing(), so past this return all seven hold values
  // and can be dereferenced.
  if (!keys.missing().empty()) return BursterConfigError{"Missing config keys: " + join(keys.missing()) + "!"};

  std::vector<std::string_view> invalid;
  if (!valid_multiplier(*cpu_mult)) invalid.push_back("bursting_cpu_multiplier");
  if (!valid_multiplier(*io_mult)) invalid.push_back("bursting_io_multiplier");
  // The overload test needs at least one sample in its window.
  if (*samples == 0) invalid.push_back("bursting_idle_time_samples_num");
  if (!invalid.empty()) return BursterConfigError{"Invalid config values: " + join(invalid) + "!"};

  // Equal values pass: a quota of 60 in a window of 60 is accepted, 61 is refused.
  if (*quota > *window) {
    return BursterConfigError{"Bursting quota must be less than or equal to bursting quota window!"};
  }
  out.bursting_quota_sec = *quota;
  out.bursting_quota_window_sec = *window;
  out.bursting_cpu_multiplier = *cpu_mult;
  out.bursting_io_multiplier = *io_mult;
  out.bursting_idle_time_threshold = *idle;
  out.bursting_database_dump_period_sec = *dump;
  out.bursting_idle_time_samples_num = *samples;
  return out;
}

// "true" in any case; every other text (yes, 1, ...) is false.
bool cfg_bool(const CfgMap& cfg, std::string_view key) {
  auto it = cfg.find(key);
  // The length test also keeps the loop below within the text, as it reads exactly four
  // characters.
  if (it == cfg.end() || it->second.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = it->second[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace tessorim
