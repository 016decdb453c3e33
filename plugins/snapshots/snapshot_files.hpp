// Incident snapshot files: "<dump_time>.snapshot" and its per-domain
// sidecar "<dump_time>.domains" in the account's folder below the snapshot
// folder, each one compact key-sorted JSON object in a zlib stream, made
// readable by the account itself and then read-only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/report_scope.hpp"

namespace tessorim {

// One domain of the account: its container, name (none when unknown),
// document root and the thread ids the capture attributes to it.
struct DomainAttribution {
  uint32_t domain_id = 0;
  std::optional<std::string> name;
  std::string docroot;
  std::vector<std::string> tids;

  bool operator==(const DomainAttribution&) const = default;
};

// What a snapshot holds of one account.
struct SnapshotCapture {
  // Each thread's columns (by TID) packed by pack_thread_columns: captures
  // wait for the next pass, and the packed bytes take a fraction of the
  // memory of the JSON object's nodes.
  std::map<std::string, std::string> snap_proc;
  std::vector<std::vector<std::string>> snap_sql;
  std::vector<std::vector<std::string>> snap_http;
  std::vector<DomainAttribution> domains;
};

using FaultCounts = std::map<std::string, int64_t>;
using CaptureMap = std::map<uint32_t, SnapshotCapture>;

// What the saver hands the writer for one pass.
struct SnapshotPass {
  std::filesystem::path snapshot_dir;
  std::string server_id;
  int64_t dump_time = 0;
  uint32_t compresslevel = 1;
  const CaptureMap* captures = nullptr;
  // Tags the sidecar warning for crash reports; plain when null.
  ReportScope* report_scope = nullptr;
  // The group of the files written as an account, looked up once for the
  // whole pass (snapshot_file_group); each switch looks it up when none.
  std::optional<gid_t> file_group;
};

// One thread's columns, a JSON object of string members (as
// columns_to_json makes it), as a capture
// keeps them: each name and value in the object's order, each after its
// length in four bytes. Any bytes survive the round trip.
std::string pack_thread_columns(const nlohmann::json& columns);
// The object again; none for bytes pack_thread_columns did not make.
std::optional<nlohmann::json> unpack_thread_columns(std::string_view packed);

// A query text longer than this many bytes is cut (on a character
// boundary) and gets "..." appended.
inline constexpr size_t kSnapshotQueryTextBytes = 256;

// The snapshot object of one account.
nlohmann::json snapshot_record_json(uint32_t uid, int64_t dump_time, std::string_view server_id,
                                    int64_t incident_start_time, const FaultCounts& faults,
                                    const SnapshotCapture& capture);
// The sidecar object of one account.
nlohmann::json snapshot_sidecar_json(uint32_t uid, int64_t dump_time, std::string_view server_id,
                                     const std::vector<DomainAttribution>& domains);

// Writes the account's snapshot (and its sidecar when the capture names
// domains, first), both under one credential switch; adds 1 to
// `snapshot_count` once the snapshot is complete. A sidecar failure is
// logged and does not change the result.
Status write_snapshot(const SnapshotPass& pass, uint32_t uid, int64_t incident_start_time, int64_t& snapshot_count,
                      const FaultCounts& faults);

// The account's folder, made (0751, owned by the account) when missing;
// anything there that is not a real directory is refused.
Result<std::filesystem::path> ensure_snapshot_dir(const std::filesystem::path& snapshot_dir, uint32_t uid);

// A zlib stream of `bytes` at `level` (0 taken as 1, above 9 as 9).
Result<std::string> compress_snapshot(std::string_view bytes, uint32_t level);

// The ids a credential switch changed, kept for their restoration; the
// whole supplementary group list is kept, however long.
struct SavedCredentials {
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;
  bool switched = false;
};

// The primary gid of the user "nobody" (65534 when there is no such
// user): the group of the files written as an account.
gid_t snapshot_file_group();

// Becomes the account (groups cleared, `group` or else the gid of
// "nobody", then the uid) when running as root for another uid; otherwise
// switches nothing. A failed call sets back what it had changed.
Result<SavedCredentials> switch_to_account(uid_t uid, std::optional<gid_t> group = std::nullopt);
// Undoes a switch: uid, gid, then the groups, each tried; failures logged.
void restore_credentials(const SavedCredentials& saved);

// Writes one file as the account (see switch_to_account): never through a
// symbolic link, never into anything but a regular file, without blocking
// on a FIFO; read-only once complete.
Status write_file_as_owner(const std::filesystem::path& path, uint32_t uid, std::string_view bytes);

}  // namespace tessorim
