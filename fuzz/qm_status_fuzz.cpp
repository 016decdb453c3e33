// Fuzzes the reader of the monitoring helper's status reply: a value or
// an error naming its position, and an accepted reply written back reads
// as the same status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "plugins/helpers/qm_helper.hpp"

using tessorim::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tessorim::read_qm_status(text);
  if (!read.ok()) {
    check(tessorim::fuzz::ends_with_position(read.error()), "a refusal names its position", read.error());
    return 0;
  }
  const tessorim::QmStatus& status = read.value();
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
  auto again = tessorim::read_qm_status(written);
  check(again.ok() && again.value() == status, "a written reply reads as the same status", written);
  return 0;
}
