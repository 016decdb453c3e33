// The reader of the kernel's container lists: /proc/zel/list and the
// reseller lists under /proc/zel/resellers, in every format version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.hpp"
#include "core/records.hpp"

namespace tessorim {

// The id a list line uses for a reseller's own aggregate row.
inline constexpr uint32_t kZepAggregateId = 4294967295u;
// Added to the reseller id to give a kept aggregate row its id.
inline constexpr uint32_t kZepAggregateOffset = 1000000000u;

// One parsed list: its format version and its containers.
struct ProcZelReading {
  uint32_t version = 0;
  std::vector<ProcZelEntry> entries;
};

// Parses the text of one list file. Fails (kind Parse) with "Empty
// /proc/zel/list", "Invalid version line: <line>" or "Invalid version
// number: <text>"; container lines that do not parse are skipped.
Result<ProcZelReading> parse_proc_zel_list(std::string_view text);

// Parses one trimmed, non-empty container line of a list of `version`.
// Fails (kind Parse) with the line's reason, e.g. "v8 line too short:
// expected >=23 fields, got 10" or "Invalid ZEL ID: x".
Result<ProcZelEntry> parse_proc_zel_line(std::string_view line, uint32_t version);

// The same two parses with every line split by the general splitter,
// without the shortcut for lines of plain numbers; they give the same
// results, which the fuzz target holds the shortcut to.
Result<ProcZelReading> parse_proc_zel_list_general(std::string_view text);
Result<ProcZelEntry> parse_proc_zel_line_general(std::string_view line, uint32_t version);

// The reseller id of a reseller directory name "zep<id>"; none otherwise.
std::optional<uint32_t> parse_zep_dir_name(std::string_view name);

// The texts of the reseller lists as read, one after the other in one
// buffer, with their folders' names, in directory order. The room is kept
// for the next reading.
struct ResellerListTexts {
  struct List {
    std::string name;
    size_t begin = 0, end = 0;  // its bytes in `text`
  };
  std::string text;
  std::vector<List> lists;
  std::string_view list_text(const List& list) const {
    return std::string_view(text).substr(list.begin, list.end - list.begin);
  }
};

// The rows of the reseller lists.
struct ResellerListRows {
  // Member rows (id 0 dropped) and the admitted aggregate rows, renumbered
  // to their reseller id + kZepAggregateOffset, in directory order.
  std::vector<ProcZelEntry> rows;
  // Every aggregate row as read (id kZepAggregateId), by its reseller id.
  ProcZelMap aggregates;
  // The room the lists are read into by read_reseller_lists_into.
  ResellerListTexts texts;
};

// Container ids a caller already holds rows for from another list.
using KnownIds = std::function<bool(uint32_t)>;

// Reads "<entry>/list" of every entry of `resellers_dir`; lists that cannot
// be read or do not parse are skipped, a missing folder gives no rows. The
// owner of an old-layout row comes from its folder's name "zep<id>".
// `admit`, when set, names the reseller ids whose aggregate rows become
// rows; null admits every aggregate row that carries a reseller id.
// A member line whose leading ids are plain numbers and whose id `known`
// accepts keeps its place but is not read on: its row carries its ids and
// owner, its counters are 0, for a caller whose own row of that id
// replaces it.
ResellerListRows read_reseller_lists(const std::filesystem::path& resellers_dir,
                                     const std::unordered_set<uint32_t>* admit = nullptr,
                                     const KnownIds& known = {});
// The same into `out`, whose earlier rows and aggregates are dropped and
// whose room serves again.
void read_reseller_lists_into(const std::filesystem::path& resellers_dir, const std::unordered_set<uint32_t>* admit,
                              const KnownIds& known, ResellerListRows& out);

// The two steps of read_reseller_lists_into, for a caller that reads the
// lists apart from parsing them (reading is mostly the kernel's time).
// Reading keeps the lists that can be read and are UTF-8.
void read_reseller_list_texts(const std::filesystem::path& resellers_dir, ResellerListTexts& out);
void parse_reseller_list_texts(const ResellerListTexts& texts, const std::unordered_set<uint32_t>* admit,
                               const KnownIds& known, ResellerListRows& out);

// Applies an admission filter to rows read with every aggregate admitted:
// drops the renumbered aggregate rows whose reseller id `admit` does not
// name (null keeps them all, an empty set drops them all).
void admit_reseller_rows(std::vector<ProcZelEntry>& rows, const std::unordered_set<uint32_t>* admit);

// Reads /proc/zel/list and every reseller list, reseller entries first.
// Fails with Io when the main list cannot be read (or is not UTF-8), or
// with the main list's Parse error; reseller sources that fail are skipped.
Result<ProcZelReading> read_proc_zel_list();
Result<ProcZelReading> read_proc_zel_list(const std::filesystem::path& list_path,
                                          const std::filesystem::path& resellers_dir);

}  // namespace tessorim
