// Fuzzes the connect-string to URL translation and the percent encoding:
// the encoding uses only unreserved bytes and "%XX" and decodes back to
// the password, and the URL keeps the scheme and the encoded password.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/db_url.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the encoder writes
}

// Decodes an encoder output strictly; aborts on anything it never writes.
std::string decode(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      check(unreserved(encoded[i]), "percent_encode leaves only unreserved bytes bare", encoded);
      out += encoded[i];
      continue;
    }
    check(i + 2 < encoded.size(), "a percent sign is followed by two hex digits", encoded);
    const int hi = hex_value(encoded[i + 1]);
    const int lo = hex_value(encoded[i + 2]);
    check(hi >= 0 && lo >= 0, "a percent sign is followed by two upper-case hex digits", encoded);
    const char byte = static_cast<char>(hi * 16 + lo);
    check(!unreserved(byte), "an unreserved byte is never encoded", encoded);
    out += byte;
    i += 2;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: connect string, NUL, default database name.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view connect_string = input.substr(0, nul);
  const std::string_view default_db = nul == std::string_view::npos ? "tessorim2" : input.substr(nul + 1);

  const std::string encoded = tessorim::percent_encode(connect_string);
  check(decode(encoded) == connect_string, "percent_encode decodes back to its input", connect_string);

  for (const auto& [scheme, port] : {std::pair{"mysql", "3306"}, std::pair{"postgres", "5432"}}) {
    const std::string url = tessorim::connect_string_to_url(connect_string, default_db, scheme, port);
    check(url.starts_with(std::string(scheme) + "://"), "the URL starts with its scheme", url);
    const size_t at = connect_string.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view user_part = connect_string.substr(0, at);
    const size_t colon = user_part.find(':');
    const std::string_view password = colon == std::string_view::npos ? "" : user_part.substr(colon + 1);
    const std::string user(user_part.substr(0, colon));
    const std::string credentials = std::string(scheme) + "://" + user + ":" + tessorim::percent_encode(password) + "@";
    check(url.starts_with(credentials), "the URL carries the user and the encoded password", url);
  }

  const std::string ip = tessorim::mysql_localhost_to_ip(connect_string, "mysql");
  check(ip == connect_string || ip == "127.0.0.1", "only localhost is rewritten", ip);
  return 0;
}
