// Fuzzes the notifier's readers of outside text with every input: the
// ".cfg" line reader, the interval rule and the two state-file decoders.
// Their promises: pairs come out trimmed and read back the same when
// written as lines; an interval is positive and reads back from its own
// number; a decoded state file written again decodes to the same times.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/texts/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/notifier/notifier_cfg_file.hpp"
#include "plugins/notifier/notifier_interval.hpp"
#include "plugins/notifier/state_files.hpp"

namespace {

using tessorim::fuzz::check;

void check_cfg(std::string_view text) {
  // The files are read as UTF-8 text; anything else never reaches the reader.
  if (!tessorim::is_valid_utf8(text)) return;
  const tessorim::NotifierCfg cfg = tessorim::parse_notifier_cfg_text(text);
  std::string lines;
  for (const auto& [key, value] : cfg) {
    check(tessorim::trim_unicode(key) == key && tessorim::trim_unicode(value) == value, "pairs are trimmed", key);
    check(key.find('=') == std::string::npos, "a key holds no \"=\"", key);
    check(key.empty() || key.front() != '#', "a comment gives no key", key);
    check(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos, "pairs stay on one line",
          value);
    lines += key + "=" + value + "\n";
  }
  check(tessorim::parse_notifier_cfg_text(lines) == cfg, "pairs written as lines read back the same", lines);
}

void check_interval(std::string_view text) {
  if (!tessorim::is_valid_utf8(text)) return;
  const auto seconds = tessorim::parse_interval(text);
  if (!seconds) return;
  check(*seconds > 0, "an interval is positive", text);
  const std::string trimmed(tessorim::trim_unicode(text));
  check(!trimmed.empty() && trimmed.front() >= '0' && trimmed.front() <= '9', "an interval starts with a digit", text);
  check(tessorim::parse_interval(std::to_string(*seconds)) == seconds, "the seconds read back as themselves", text);
}

void check_state(std::string_view text) {
  if (auto admin = tessorim::decode_admin_timestamp(text)) {
    const auto again = tessorim::decode_admin_timestamp(tessorim::encode_admin_timestamp(*admin));
    check(again.has_value(), "a written admin time reads back", text);
    check(std::isnan(*admin) ? std::isnan(*again) : *again == *admin, "the admin time reads back unchanged", text);
  }
  auto stored = tessorim::decode_stored_timestamps(text);
  if (!stored) return;
  bool finite = true;
  for (const auto* times : {&stored->users, &stored->resellers})
    for (const auto& [id, time] : *times) finite = finite && std::isfinite(time);
  const std::string written = tessorim::encode_stored_timestamps(*stored);
  const auto again = tessorim::decode_stored_timestamps(written);
  // A number too large for a double is stored as infinity, which the
  // writer can only write as null, and null is refused on reading.
  check(again.has_value() == finite, "a written state file reads back when its times are finite", written);
  if (again) check(*again == *stored, "the written times read back unchanged", written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_cfg(text);
  check_interval(text);
  check_state(text);
  return 0;
}
