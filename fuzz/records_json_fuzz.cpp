// Fuzzes the JSON readers of the usage and limit records. The first byte
// picks the record, the rest is the JSON text. A value read and written
// back reads as the same record (records with non-finite figures are
// written with null and are not expected to read back).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json_writer.hpp"
#include "core/records_json.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using tessorim::fuzz::check;

template <typename R>
void round_trip(const nlohmann::json& value) {
  auto read = tessorim::from_json_value<R>(value);
  if (!read.ok()) {
    check(!read.error().empty(), "a refusal says why");
    return;
  }
  const nlohmann::json written = tessorim::to_json_value(read.value());
  const std::string dump = tessorim::json_dump(written);
  auto again = tessorim::from_json_value<R>(written);
  if (dump.find("null") != std::string::npos) return;
  check(again.ok(), "a written record reads again", dump);
  check(again.value() == read.value(), "a written record reads as the same record", dump);
  // The array form carries the same record.
  nlohmann::json array = nlohmann::json::array();
  for (const auto& field : tessorim::record_def<R>().fields) array.push_back(written.at(std::string(field.key)));
  auto from_array = tessorim::from_json_value<R>(array);
  check(from_array.ok() && from_array.value() == read.value(), "the array form reads as the same record", dump);
}

void map_round_trip(const nlohmann::json& value) {
  auto read = tessorim::read_proc_zel_map(value);
  if (!read.ok()) return;
  nlohmann::json written = nlohmann::json::object();
  for (const auto& [id, entry] : read.value()) {
    auto [key, object] = tessorim::map_entry_to_json(id, entry);
    written[key] = object;
  }
  auto again = tessorim::read_proc_zel_map(written);
  check(again.ok() && again.value() == read.value(), "a written container map reads back", written.dump());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  switch (data[0] % 8) {
    case 0: round_trip<tessorim::ProcZelEntry>(value); break;
    case 1: round_trip<tessorim::ZelUsage>(value); break;
    case 2: round_trip<tessorim::AggregatedZelUsage>(value); break;
    case 3: round_trip<tessorim::FaultInfo>(value); break;
    case 4: round_trip<tessorim::UserMapping>(value); break;
    case 5: round_trip<tessorim::DbVexEntry>(value); break;
    case 6: round_trip<tessorim::DbVexQmEntry>(value); break;
    default: map_round_trip(value); break;
  }
  return 0;
}
