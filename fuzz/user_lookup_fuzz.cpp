// Fuzzes the reader of the control-panel helper's user replies: a value
// or an error text that names its position, and an accepted reply written
// back in object form reads as the same result.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/helper_replies.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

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

std::optional<std::string> write_back(const tessorim::UserLookupResult& result) { return write(result); }

}  // namespace

TESSORIM_FUZZ_READS_BACK(tessorim::read_user_lookup_result, write_back,
                        "a written reply reads as the same result")
