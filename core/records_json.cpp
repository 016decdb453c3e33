/*
 * Ties the JSON member names of each record to its struct members, one table per record type, and
 * applies these tables in both directions. The to_json_value overloads pass a table to
 * record_to_json, while read_proc_zel_map and the from_json_value template pass it to the shared
 * reader, so a change to a table alters what is written and what is accepted together. Each table
 * is a function-local static, built on the first call and handed out by const reference after
 * that.
 */
#include "core/records_json.hpp"

namespace tessorim {

// The list must keep the order of the struct, because the array form has no names and a value is
// known by its position alone. Here mep_fault is the fourteenth value, after mem_fault. Moving it
// up beside mep_limit would leave the object form as it is, but would shift the three memory
// fields by one place in the array form.
template <>
const RecordDef<ProcZelEntry>& record_def<ProcZelEntry>() {
  using R = ProcZelEntry;
  // The element count in the second text is a literal, not derived from the list, so adding or
  // removing a field means changing it by hand as well.
  static const RecordDef<R> def(
      {"struct ProcZelEntry", "struct ProcZelEntry with 26 elements"},
      {{"id", &R::id},
       {"reseller_id", &R::reseller_id},
       {"parent_zep_id", &R::parent_zep_id},
       {"is_zep_aggregate", &R::is_zep_aggregate},
       {"cpu_usage", &R::cpu_usage},
       {"cpu_limit", &R::cpu_limit},
       {"cpu_max_limit", &R::cpu_max_limit},
       {"cpu_fault", &R::cpu_fault},
       {"mep", &R::mep},
       {"mep_limit", &R::mep_limit},
       {"mem_usage", &R::mem_usage},
       {"mem_limit", &R::mem_limit},
       {"mem_fault", &R::mem_fault},
       {"mep_fault", &R::mep_fault},
       {"io_usage", &R::io_usage},
       {"io_limit", &R::io_limit},
       {"io_fault", &R::io_fault},
       {"memphy", &R::memphy},
       {"memphy_limit", &R::memphy_limit},
       {"memphy_fault", &R::memphy_fault},
       {"nproc", &R::nproc},
       {"nproc_limit", &R::nproc_limit},
       {"nproc_fault", &R::nproc_fault},
       {"iops", &R::iops},
       {"iops_limit", &R::iops_limit},
       {"iops_fault", &R::iops_fault}});
  return def;
}

// The member "io" is the limit here and "io_usage" the usage, whereas in AggregatedZelUsage "io"
// is the usage and "io_limit" the limit. Code that moves figures between the two records cannot
// match them by member name.
template <>
const RecordDef<ZelUsage>& record_def<ZelUsage>() {
  using R = ZelUsage;
  static const RecordDef<R> def({"struct ZelUsage", "struct ZelUsage with 25 elements"},
                                {{"zel_version", &R::zel_version},
                                 {"time", &R::time},
                                 {"has_changed_limits", &R::has_changed_limits},
                                 {"has_changed_nproc", &R::has_changed_nproc},
                                 {"cpu_usage", &R::cpu_usage},
                                 {"cpu_fault", &R::cpu_fault},
                                 {"mep", &R::mep},
                                 {"mep_fault", &R::mep_fault},
                                 {"mem_usage", &R::mem_usage},
                                 {"mem_fault", &R::mem_fault},
                                 {"lep", &R::lep},
                                 {"lcpu", &R::lcpu},
                                 {"lmem", &R::lmem},
                                 {"io", &R::io},
                                 {"io_usage", &R::io_usage},
                                 {"io_fault", &R::io_fault},
                                 {"lmemphy", &R::lmemphy},
                                 {"memphy", &R::memphy},
                                 {"memphy_fault", &R::memphy_fault},
                                 {"lnproc", &R::lnproc},
                                 {"nproc", &R::nproc},
                                 {"nproc_fault", &R::nproc_fault},
                                 {"liops", &R::liops},
                                 {"iops", &R::iops},
                                 {"iops_fault", &R::iops_fault}});
  return def;
}

// The limit follows the usage for cpu, mep, io and mem, but comes before it, with an "l" prefix,
// for memphy, nproc and iops. Order matters most where neighbours share a type: lnproc and nproc
// are both int64_t, so swapping their lines would exchange limit and usage in the array form with
// no type mismatch to reveal it.
template <>
const RecordDef<AggregatedZelUsage>& record_def<AggregatedZelUsage>() {
  using R = AggregatedZelUsage;
  static const RecordDef<R> def({"struct AggregatedZelUsage", "struct AggregatedZelUsage with 24 elements"},
                                {{"id", &R::id},
                                 {"count", &R::count},
                                 {"cpu", &R::cpu},
                                 {"cpu_limit", &R::cpu_limit},
                                 {"cpu_fault", &R::cpu_fault},
                                 {"mep", &R::mep},
                                 {"mep_limit", &R::mep_limit},
                                 {"mep_fault", &R::mep_fault},
                                 {"io", &R::io},
                                 {"io_limit", &R::io_limit},
                                 {"io_fault", &R::io_fault},
                                 {"mem", &R::mem},
                                 {"mem_limit", &R::mem_limit},
                                 {"mem_fault", &R::mem_fault},
                                 {"created", &R::created},
                                 {"lmemphy", &R::lmemphy},
                                 {"memphy", &R::memphy},
                                 {"memphy_fault", &R::memphy_fault},
                                 {"lnproc", &R::lnproc},
                                 {"nproc", &R::nproc},
                                 {"nproc_fault", &R::nproc_fault},
                                 {"liops", &R::liops},
                                 {"iops", &R::iops},
                                 {"iops_fault", &R::iops_fault}});
  return def;
}

// The entry-process flag is named "ep_fault" here, not "mep_fault" as in the usage records. The
// six flags are all bool, so in the array form only their position tells them apart.
template <>
const RecordDef<FaultInfo>& record_def<FaultInfo>() {
  using R = FaultInfo;
  static const RecordDef<R> def({"struct FaultInfo", "struct FaultInfo with 7 elements"},
                                {{"uid", &R::uid},
                                 {"cpu_fault", &R::cpu_fault},
                                 {"mem_fault", &R::mem_fault},
                                 {"io_fault", &R::io_fault},
                                 {"ep_fault", &R::ep_fault},
                                 {"nproc_fault", &R::nproc_fault},
                                 {"iops_fault", &R::iops_fault}});
  return def;
}

template <>
const RecordDef<UserMapping>& record_def<UserMapping>() {
  using R = UserMapping;
  static const RecordDef<R> def({"struct UserMapping", "struct UserMapping with 3 elements"},
                                {{"uid", &R::uid}, {"username", &R::username}, {"server_id", &R::server_id}});
  return def;
}

// The record names its user itself and has no map_entry_to_json overload, unlike the records kept
// in maps under a numeric key.
template <>
const RecordDef<DbVexEntry>& record_def<DbVexEntry>() {
  using R = DbVexEntry;
  static const RecordDef<R> def({"struct DbVexEntry", "struct DbVexEntry with 4 elements"},
                                {{"username", &R::username}, {"cpu", &R::cpu}, {"read", &R::read}, {"write", &R::write}});
  return def;
}

// The record carries no uid, so in JSON only the member name made by map_entry_to_json tells whose
// figures these are. Of the two usages, cpu_usage is a double and io_usage an integer.
template <>
const RecordDef<DbVexQmEntry>& record_def<DbVexQmEntry>() {
  using R = DbVexQmEntry;
  static const RecordDef<R> def({"struct DbVexQmEntry", "struct DbVexQmEntry with 4 elements"},
                                {{"cpu_limit", &R::cpu_limit},
                                 {"io_limit", &R::io_limit},
                                 {"cpu_usage", &R::cpu_usage},
                                 {"io_usage", &R::io_usage}});
  return def;
}

// These overloads differ only in the table they pick. A further record type needs its record_def
// specialization declared in the header, so that it is known before its first use, and an overload
// here.
nlohmann::json to_json_value(const ProcZelEntry& r) { return record_to_json(r, record_def<ProcZelEntry>()); }
nlohmann::json to_json_value(const ZelUsage& r) { return record_to_json(r, record_def<ZelUsage>()); }
nlohmann::json to_json_value(const AggregatedZelUsage& r) { return record_to_json(r, record_def<AggregatedZelUsage>()); }
nlohmann::json to_json_value(const FaultInfo& r) { return record_to_json(r, record_def<FaultInfo>()); }
nlohmann::json to_json_value(const UserMapping& r) { return record_to_json(r, record_def<UserMapping>()); }
nlohmann::json to_json_value(const DbVexEntry& r) { return record_to_json(r, record_def<DbVexEntry>()); }
nlohmann::json to_json_value(const DbVexQmEntry& r) { return record_to_json(r, record_def<DbVexQmEntry>()); }

// JSON member names are strings, so the key is written in decimal: key 1001 gives the name "1001".
// It comes from the argument and not from r.id, and the two are not compared, so the caller must
// pass the matching key.
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const ProcZelEntry& r) {
  return {std::to_string(key), to_json_value(r)};
}
// ZelUsage has no id field, so the key is the only thing that links the object to its container.
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const ZelUsage& r) {
  return {std::to_string(key), to_json_value(r)};
}
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const AggregatedZelUsage& r) {
  return {std::to_string(key), to_json_value(r)};
}
// The uid appears twice when the map is keyed by it: as the member name and as the "uid" field
// inside the object.
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const FaultInfo& r) {
  return {std::to_string(key), to_json_value(r)};
}
std::pair<std::string, nlohmann::json> map_entry_to_json(uint32_t key, const DbVexQmEntry& r) {
  return {std::to_string(key), to_json_value(r)};
}

// The ids come from the member names, so "42" is taken while "042" and "4294967296" are refused. A
// record's own "id" field is not compared with its key here.
Result<ProcZelMap, std::string> read_proc_zel_map(const nlohmann::json& value) {
  return read_record_map(DomView(value), record_def<ProcZelEntry>());
}

}  // namespace tessorim
