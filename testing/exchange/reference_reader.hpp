// The reference reader of the exchange document: reads a returned
// document through a parsed value, member by member, with the rules the
// daemon's streamed reader (ExchangeStagedRead) follows. Tests, fuzz
// targets and benchmarks check and measure the streamed reader against it;
// the daemon itself never uses it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "plugins/bridge/exchange.hpp"
#include "core/json/json_reader.hpp"
#include "core/zel_data.hpp"

namespace tessorim {

// Reads a returned document into the record. Not an object: nothing
// changes. Per exchanged member: usable replaces the field, unusable
// keeps it, absent resets it. Integers that do not fit the field are
// unusable (never stored truncated). Logs nothing.
ExchangeReadReport zel_data_update_from_json(ZelData& data, nlohmann::json document);

// The same read-back from a strictly parsed document (no nlohmann value
// is built).
ExchangeReadReport zel_data_update_from_doc(ZelData& data, const JsonDoc& doc, const JsonNode& document);

// Reads the "zel_data" member of a plugin's "ok" reply into the record.
// A reply without it, or with a non-object, leaves the record unchanged
// and logs a warning naming the plugin.
ExchangeReadReport apply_reply_zel_data(ZelData& data, const nlohmann::json& reply, std::string_view plugin_name);

}  // namespace tessorim
