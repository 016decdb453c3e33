// The exchange form of the cycle record: the JSON document in which the
// exchanged fields of ZelData travel to an external plugin and
// come back. Other fields never leave the daemon.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/json_reader.hpp"
#include "core/zel_data.hpp"

namespace tessorim {

// The exchange document of the record: every object's members sorted,
// empty maps as {}, "dbvex_data_for_qm" left out when empty. Cannot fail.
nlohmann::json zel_data_to_json(const ZelData& data);

// The compact text of the same document, written directly (the same
// bytes as json_dump(zel_data_to_json(data)), without building a value).
std::string zel_data_to_json_text(const ZelData& data);
// The same text appended to `out` (for a request that carries it), with
// room reserved for a few bytes more.
void append_zel_data_json_text(std::string& out, const ZelData& data);

// Takes the text written so far out of the buffer (leaving it empty) and
// returns true, or returns false to stop the writing.
using ExchangeTextSpill = std::function<bool(std::string& text)>;

// The same text appended to `out` in pieces, for a sender that sends
// while the rest is still being written: whenever `out` holds at least
// `piece` bytes between two records, spill(out) is called. The caller
// takes what is left at the end. Returns false, with the rest of the text
// unwritten, once spill returned false.
bool write_zel_data_json_text(std::string& out, const ZelData& data, size_t piece, const ExchangeTextSpill& spill);

// What a read-back did: whether the document was an object, and one
// text ("procs: invalid type: ...") per member that was present but not
// usable and so left its field unchanged.
struct ExchangeReadReport {
  bool applied = false;
  std::vector<std::string> refused;
};

// Parses the text and reads it back; text that is not JSON changes
// nothing and returns the parse error.
Result<ExchangeReadReport, std::string> zel_data_update_from_json_text(ZelData& data, std::string_view text);

// The member names of container entries that the daemon itself
// provides ("id", "cpu_usage", ...).
const std::set<std::string, std::less<>>& usage_field_names();

// From a returned "stats" member (nullptr when absent), the members that
// plugins added to container entries: for each outer member whose value
// is an object, its inner members not in usage_field_names(); outer
// members left empty are dropped. Anything but an object gives {}.
nlohmann::json filter_usage_fields(const nlohmann::json* stats);

}  // namespace tessorim
