// Fuzzes the reader of the control-panel helper's database-access reply:
// a value or an error naming its position, and an accepted reply written
// back in object form reads as the same answer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/helpers/db_access_info.hpp"

namespace {

void member(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  out += ',';
  tessorim::append_json_string(out, key);
  out += ':';
  if (value) {
    tessorim::append_json_string(out, *value);
  } else {
    out += "null";
  }
}

std::optional<std::string> write_back(const tessorim::DbAccessInfo& info) {
  std::string written = "{\"status\":";
  tessorim::append_json_string(written, info.status);
  member(written, "login", info.login);
  member(written, "pass", info.pass);
  member(written, "host", info.host);
  member(written, "error", info.error);
  written += '}';
  return written;
}

}  // namespace

TESSORIM_FUZZ_READS_BACK(tessorim::read_db_access_info, write_back,
                        "a written reply reads as the same answer")
