/*
 * Shapes raw values into what a template can print: escaped text, durations with a unit, fault
 * rows with scaled memory columns, and names cut down to plain characters. The functions keep no
 * state and return new values, except fault_count_text, which writes into the context it is given.
 * Only lookup_user_email looks beyond its arguments, resolving the system user first and then
 * asking the panel.
 */
#include "plugins/notifier/template_values.hpp"

#include <algorithm>
#include <cctype>

#include "core/texts/numbers.hpp"
#include "core/users.hpp"
#include "plugins/helpers/panel_api.hpp"

namespace tessorim {

namespace {

// Works in one pass over the input, so the ampersands it inserts are not escaped again. Text that
// was already escaped is, however, so a value must come through here only once. Bytes of
// multi-byte characters are copied unchanged.
std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '/': out += "&#x2F;"; break;
      default: out += c;
    }
  }
  return out;
}

// The product written in decimal, exact for every int64 (the digits are
// multiplied one by one, so nothing overflows).
std::string times_1024(int64_t value) {
  const bool negative = value < 0;
  // Negating in unsigned arithmetic gives the magnitude of INT64_MIN too, which has no positive
  // int64 counterpart.
  const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  uint32_t carry = 0;
  // Runs from the last digit to the first; the carry never passes 1023, since 9 * 1024 + 1023 =
  // 10239. For 25, the 5 gives 5120, digit 0 and carry 512; the 2 gives 2560, digit 0 and carry
  // 256; the carry then goes in front, making "25600".
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const uint32_t d = static_cast<uint32_t>(*it - '0') * 1024 + carry;
    *it = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  std::string head;
  for (; carry != 0; carry /= 10) head.insert(head.begin(), static_cast<char>('0' + carry % 10));
  digits = head + digits;
  if (digits == "0") return digits;
  return negative ? "-" + digits : digits;
}

}  // namespace

nlohmann::json html_escape_value(const nlohmann::json& value) {
  if (value.is_string()) return escape_html_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(html_escape_value(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = html_escape_value(it.value());
    return out;
  }
  return value;
}

// Picks the largest unit that divides exactly, so nothing is rounded: 86400 is "1 day(s)", 129600
// is "36 hour(s)", 5400 is "90 minute(s)" and 90 stays "90 second(s)". Zero and negative values
// are given in seconds.
std::string format_duration(int64_t seconds) {
  if (seconds >= 86400 && seconds % 86400 == 0) return std::to_string(seconds / 86400) + " day(s)";
  if (seconds >= 3600 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + " hour(s)";
  if (seconds >= 60 && seconds % 60 == 0) return std::to_string(seconds / 60) + " minute(s)";
  return std::to_string(seconds) + " second(s)";
}

void fault_count_text(TemplateContext& context, std::string_view name, std::string_view value) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  // The text "0" would count as true in a template's if-test, the empty text as false. Other
  // spellings of zero, such as "00", are kept.
  context[std::string(name)] = (value.empty() || value == "0") ? std::string() : std::string(value);
}

TextRow template_fault_row(const TextRow& row) {
  TextRow out;
  out.reserve(row.size() * 2);
  for (const auto& [name, value] : row) {
    const bool scaled = name == "aVMem" || name == "aPMem" || name == "lVMem" || name == "lPMem";
    // A scaled column that does not read as an integer keeps its text.
    auto number = scaled ? parse_i64(value) : Result<int64_t, std::string>(std::string());
    out.emplace_back(name, scaled && number.ok() ? times_1024(*number) : value);
  }
  // Lower-case copies take the unscaled value: "aVMem" of "4" yields "aVMem" as "4096" and "avmem"
  // as "4". A name already in lower case appears twice in the result.
  for (const auto& [name, value] : row) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

std::string subject_safe_name(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The range test comes first so that the C locale setting cannot let in bytes above ASCII.
    // Blanks and line breaks are dropped, not replaced: "a b" becomes "ab".
    if (u < 0x80 && (std::isalnum(u) || c == '-' || c == '.' || c == '_')) out += c;
  }
  return out;
}

std::string lookup_user_email(PanelApi& panel, std::string_view username) {
  auto uid = uid_for_username(username);
  if (!uid.ok()) return {};
  auto reply = panel.user_info({static_cast<int64_t>(*uid)});
  if (!reply.ok() || reply->users.empty()) return {};
  return reply->users.front().email;
}

std::string error_chain_text(const TemplateError& error) {
  std::string out = error.message;
  for (const auto& cause : error.causes) out += ": " + cause;
  return out;
}

}  // namespace tessorim
