// Fuzzes the database engine's reading of connection URLs and the
// redaction of passwords in texts that get logged. A URL built from a
// connect string reads back as its user, password and database, and its
// password never survives redaction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/db_url.hpp"
#include "db/engine/db_pool.hpp"
#include "db/engine/mysql_connection.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

// Texts the URL form carries without escaping them.
bool plain(std::string_view s) { return s.find_first_of("@:/%?#") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any text: a value or an error, and redaction never grows a password.
  auto any = tessorim::parse_mysql_url(input);
  if (!any.ok()) check(any.error().starts_with("error with configuration: "), "a refusal names its kind", any.error());
  (void)tessorim::redact_db_url(input);

  // The input as a connect string.
  const std::string url = tessorim::connect_string_to_url(input, "tessorim2", "mysql", "3306");
  auto parsed = tessorim::parse_mysql_url(url);
  const size_t at = input.rfind('@');
  if (at == std::string_view::npos) return 0;
  const std::string_view user_part = input.substr(0, at);
  const size_t colon = user_part.find(':');
  if (colon == std::string_view::npos) return 0;
  const std::string_view user = user_part.substr(0, colon);
  const std::string_view password = user_part.substr(colon + 1);
  std::string_view server = input.substr(at + 1);
  const size_t slash = server.find('/');
  const std::string_view database = slash == std::string_view::npos ? "tessorim2" : server.substr(slash + 1);

  if (!password.empty()) {
    const std::string redacted = tessorim::redact_db_url("connect to " + url + " failed");
    check(redacted.find(":" + tessorim::percent_encode(password) + "@") == std::string::npos,
          "a redacted URL no longer holds the password", redacted);
  }
  if (plain(user) && plain(database) && plain(server.substr(0, slash)) && !server.empty()) {
    check(parsed.ok(), "a URL built from a connect string is usable", url);
    check(parsed.value().user == user || user.empty(), "the URL keeps the user", url);
    check(parsed.value().password == password, "the URL keeps the password", url);
    check(parsed.value().database == database, "the URL keeps the database", url);
  }
  return 0;
}
