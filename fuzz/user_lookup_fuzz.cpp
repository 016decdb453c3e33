// Fuzzes the reader of the control-panel helper's user replies: a value
// or an error text that names its position, and an accepted reply written
// back in object form reads as the same result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/helper_replies.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

void member(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  tessorim::append_json_string(out, key);
  out += ':';
  tessorim::append_json_string(out, value);
}

std::string write(const tessorim::UserLookupResult& r) {
  std::string out = "{\"users\":[";
  for (size_t i = 0; i < r.users.size(); ++i) {
    const auto& u = r.users[i];
    if (i) out += ',';
    out += "{\"uid\":";
    tessorim::append_json_i64(out, u.uid);
    member(out, "username", u.username);
    member(out, "email", u.email);
    member(out, "domain", u.domain);
    member(out, "locale", u.locale);
    member(out, "reseller", u.reseller);
    member(out, "display_name", u.display_name);
    out += '}';
  }
  out += "],\"unresolved\":[";
  for (size_t i = 0; i < r.unresolved.size(); ++i) {
    if (i) out += ',';
    out += "{\"uid\":";
    tessorim::append_json_i64(out, r.unresolved[i].uid);
    member(out, "reason", r.unresolved[i].reason);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tessorim::read_user_lookup_result(text);
  if (!read.ok()) {
    check(tessorim::fuzz::ends_with_position(read.error()), "a refusal names its position", read.error());
    return 0;
  }
  const std::string written = write(read.value());
  auto again = tessorim::read_user_lookup_result(written);
  check(again.ok(), "a written reply reads again", written);
  check(again.value() == read.value(), "a written reply reads as the same result", written);
  return 0;
}
