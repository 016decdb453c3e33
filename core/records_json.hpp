// The JSON forms of the usage and limit records: writing a record as a
// sorted JSON object, a keyed record as a map member, and reading records
// back by the shared strict rules (see json_record.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json/json_record.hpp"
#include "core/records.hpp"

namespace tessorim {

// The field tables of the records, for readers and writers that work on
// text directly. Defined for each record of records.hpp.
template <typename R>
const RecordDef<R>& record_def();
template <> const RecordDef<ProcZelEntry>& record_def<ProcZelEntry>();
template <> const RecordDef<ZelUsage>& record_def<ZelUsage>();
template <> const RecordDef<AggregatedZelUsage>& record_def<AggregatedZelUsage>();
template <> const RecordDef<FaultInfo>& record_def<FaultInfo>();
template <> const RecordDef<UserMapping>& record_def<UserMapping>();
template <> const RecordDef<DbVexEntry>& record_def<DbVexEntry>();
template <> const RecordDef<DbVexQmEntry>& record_def<DbVexQmEntry>();

// The record's JSON object. Cannot fail.
nlohmann::json to_json_value(const ProcZelEntry& r);
nlohmann::json to_json_value(const ZelUsage& r);
nlohmann::json to_json_value(const AggregatedZelUsage& r);
nlohmann::json to_json_value(const FaultInfo& r);
nlohmann::json to_json_value(const UserMapping& r);
nlohmann::json to_json_value(const DbVexEntry& r);
nlohmann::json to_json_value(const DbVexQmEntry& r);

// Reads a record from its object or array form; the error text says
// what was found and what was expected. Usage: from_json_value<ZelUsage>(v).
template <typename R>
Result<R, std::string> from_json_value(const nlohmann::json& value) {
  return read_record(DomView(value), record_def<R>());
}

// The pair (key in decimal, record object) of one map entry.
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const ProcZelEntry& r);
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const ZelUsage& r);
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const AggregatedZelUsage& r);
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const FaultInfo& r);
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const DbVexQmEntry& r);

// Reads a container map: an object keyed by decimal ids (0..4294967295,
// no sign, no leading zero) whose values are ProcZelEntry records.
Result<ProcZelMap, std::string> read_proc_zel_map(const nlohmann::json& value);

}  // namespace tessorim
