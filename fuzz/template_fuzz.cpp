// Fuzzes the template engine: a text either parses or is refused with a
// cause that names its line; a parsed template renders the same way every
// time, or fails with a cause that names its line; a text without tag
// openers renders as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "plugins/notifier/template_engine.hpp"
#include "plugins/notifier/template_values.hpp"

namespace {

using tessorim::fuzz::check;

// Nested loops multiply their work; a handful keeps each input fast.
constexpr size_t kMaxLoops = 8;

size_t count_of(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const nlohmann::json& context() {
  static const nlohmann::json c = {
      {"A", "text"}, {"E", ""}, {"N", 0}, {"F", 1.5}, {"B", true}, {"Z", nullptr},
      {"L", nlohmann::json::array({{{"x", 1}, {"domain", "a&b"}}, {{"x", "y"}}})},
      {"O", {{"m", "v"}, {"inner", {{"k", 3}}}}},
  };
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (count_of(text, "for") > kMaxLoops) return 0;
  auto parsed = tessorim::Template::parse("fuzz.txt", text);
  if (!parsed.ok()) {
    check(parsed.error().message == "failed to parse template 'fuzz.txt'", "the parse error names the template",
          parsed.error().message);
    check(parsed.error().causes.size() == 1 && starts_with(parsed.error().causes[0], "line "),
          "the parse error has one cause naming its line", tessorim::error_chain_text(parsed.error()));
    return 0;
  }
  auto first = parsed->render(context());
  auto again = parsed->render(tessorim::html_escape_value(context()));
  auto second = parsed->render(context());
  check(first.ok() == second.ok(), "rendering is repeatable", text);
  if (!first.ok()) {
    check(first.error().causes.size() == 1 && starts_with(first.error().causes[0], "line "),
          "the render error has one cause naming its line", tessorim::error_chain_text(first.error()));
    check(!again.ok(), "escaping changes values, never which names exist", text);
    return 0;
  }
  check(*first == *second, "rendering is repeatable", text);
  check(again.ok(), "escaping changes values, never which names exist", text);
  const bool has_openers = text.find("{{") != std::string_view::npos || text.find("{%") != std::string_view::npos ||
                           text.find("{#") != std::string_view::npos;
  if (!has_openers) check(*first == text, "a text without tags renders as itself", text);
  return 0;
}
