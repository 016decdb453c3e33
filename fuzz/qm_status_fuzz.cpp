// Fuzzes the reader of the monitoring helper's status reply: a value or
// an error naming its position, and an accepted reply written back reads
// as the same status.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/helpers/qm_helper.hpp"

namespace {

std::optional<std::string> write_back(const tessorim::QmStatus& status) {
  std::string written = "[";
  tessorim::append_json_bool(written, status.qmt_disabled);
  written += ',';
  tessorim::append_json_bool(written, status.client_enabled);
  written += ',';
  if (status.error) {
    tessorim::append_json_string(written, *status.error);
  } else {
    written += "null";
  }
  written += ']';
  return written;
}

}  // namespace

TESSORIM_FUZZ_READS_BACK(tessorim::read_qm_status, write_back,
                        "a written reply reads as the same status")
