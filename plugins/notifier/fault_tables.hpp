// The fault table of a notification, built twice from the same account
// rows: fixed-width text for the text body and an HTML table for the HTML
// body; and the one-line per-domain summary of the customer log. Pure
// functions: no I/O, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/helper_replies.hpp"
#include "plugins/notifier/fault_kind_switches.hpp"
#include "plugins/notifier/fault_rows.hpp"

namespace tessorim {

// One column of a table: its header and the row column that fills it.
struct FaultColumn {
  std::string title;
  std::string key;
  bool operator==(const FaultColumn&) const = default;
};

// The users of the rows, by uid (the row's "id"). The table builders take
// it by pointer: nullptr when the users were not looked up.
using FaultUserMap = std::unordered_map<uint64_t, UserInfo>;

// A limit column and a fault column for each enabled kind that has a
// positive count in some row, in the fixed kind order (CPU, VMem, PMem,
// EP, NPROC, IO, IOPS).
std::vector<FaultColumn> fault_column_titles(const std::vector<AccountFaultRow>& rows, const FaultKindSwitches& kinds);

// True when some row's user has a display name that, trimmed, is not
// empty and differs from its trimmed user name. False without a map.
bool has_distinct_display_names(const std::vector<AccountFaultRow>& rows, const FaultUserMap* users);

// The text table: UID (8 wide), with a map Username (15) and Domain (20),
// Name (20) when display names differ, then each column (15); longer
// values push their line right. Lines joined by "\n", none at the end.
std::string faults_text_table(const std::vector<AccountFaultRow>& rows, const FaultKindSwitches& kinds,
                              const FaultUserMap* users);

// The same table as HTML, cells escaped (titles are fixed texts), ending
// in "</table>" without a line feed.
std::string faults_html_table(const std::vector<AccountFaultRow>& rows, const FaultKindSwitches& kinds,
                              const FaultUserMap* users);

namespace notifiers {
// "&" first, then "<", ">", double quote and apostrophe as entities.
std::string html_escape(std::string_view text);
}  // namespace notifiers

// "cpu=3 iops=12": each present count in the order cpu, vmem, pmem, ep,
// nproc, io, iops; empty when none is present.
std::string domain_fault_summary(const DomainFaultCounts& counts);

// An account's domains for the log: "shop[cpu=3 iops=12], blog[]".
std::string domain_faults_log_text(const std::vector<DomainFaultRow>& domains);

}  // namespace tessorim
