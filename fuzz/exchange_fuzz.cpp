// Fuzzes the read-back of the cycle record's exchange form, the path every
// external plugin's reply takes. Both readers (strict document and JSON
// value) agree; a record written and read back is unchanged; the direct
// writer gives the same bytes as the value writer; text that is not JSON
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/bridge/exchange.hpp"
#include "core/json/json_writer.hpp"
#include "fuzz/fuzz_check.hpp"
#include "testing/exchange/reference_reader.hpp"

namespace {

using tessorim::fuzz::check;

// True when some object of the document names a member twice: the strict
// reader refuses those, a JSON value keeps only the last.
bool has_repeated_member(const tessorim::JsonDoc& doc, const tessorim::JsonNode& n) {
  std::set<std::string_view> names;
  for (const tessorim::JsonNode* c = doc.first_child(n); c; c = doc.next_sibling(*c)) {
    if (n.kind == tessorim::JsonKind::Object && !names.insert(doc.key(*c)).second) return true;
    if (has_repeated_member(doc, *c)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tessorim::fuzz::install_quiet_logger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string kUntouched = tessorim::zel_data_to_json_text(tessorim::ZelData{});

  tessorim::ZelData strict;
  auto report = tessorim::zel_data_update_from_json_text(strict, text);
  const std::string strict_text = tessorim::zel_data_to_json_text(strict);
  if (!report.ok()) {
    check(tessorim::fuzz::ends_with_position(report.error()), "a refusal names its position", report.error());
    check(strict_text == kUntouched, "text that is not JSON changes nothing", strict_text);
    return 0;
  }
  check(strict_text == tessorim::json_dump(tessorim::zel_data_to_json(strict)),
        "the direct writer and the value writer give the same bytes", strict_text);
  if (!report.value().applied) check(strict_text == kUntouched, "a document that is not an object changes nothing");

  // The JSON-value reader sees the same record.
  nlohmann::json value;
  bool value_parsed = true;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    value_parsed = false;
  }
  auto doc = tessorim::JsonDoc::parse(text);
  check(doc.ok(), "the strict reader parses what the read-back accepted");
  if (value_parsed && !has_repeated_member(doc.value(), doc.value().root())) {
    tessorim::ZelData dom;
    auto dom_report = tessorim::zel_data_update_from_json(dom, value);
    check(dom_report.applied == report.value().applied, "both readers agree on whether the document applies");
    check(dom_report.refused.size() == report.value().refused.size(), "both readers refuse the same members",
          text);
    check(tessorim::zel_data_to_json_text(dom) == strict_text, "both readers give the same record", text);
  }

  // Written and read back, the record is unchanged.
  tessorim::ZelData again;
  auto again_report = tessorim::zel_data_update_from_json_text(again, strict_text);
  check(again_report.ok(), "a written record parses", strict_text);
  check(again_report.value().applied && again_report.value().refused.empty(), "a written record is fully usable",
        strict_text);
  check(tessorim::zel_data_to_json_text(again) == strict_text, "a written record reads back unchanged", strict_text);
  return 0;
}
