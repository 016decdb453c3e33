// The capture step of every snapshot run: which web server answers for
// the sites, the host-wide sources gathered once, the fault counts of the
// tick's faulting accounts, and one capture per account not captured since
// the last snapshot pass.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/zel_data.hpp"
#include "plugins/helpers/cpapi_client.hpp"
#include "plugins/snapshots/litespeed_account.hpp"
#include "plugins/snapshots/mysql_snapshot.hpp"
#include "plugins/snapshots/process_listing.hpp"
#include "plugins/snapshots/proctitle.hpp"
#include "plugins/snapshots/snapshot_files.hpp"

namespace tessorim {

using RequestRows = std::vector<std::vector<std::string>>;

// Where a capture takes its material; host() gives the real sources.
struct CaptureSources {
  std::function<bool()> litespeed_present;
  std::function<void(StatusCredentials&)> write_status_htpasswd;
  std::function<QueriesByLogin(MySqlSnapshotState&)> mysql_queries;
  std::function<ProcessListing()> process_listing;
  std::function<ProctitleScan()> apache_titles;
  // Every name of each uid asked for (an entry per uid), in one lookup.
  std::function<std::map<uint32_t, std::vector<std::string>>(const std::vector<uint32_t>&)> usernames;
  std::function<HelperResult<UserDomainLists>(const std::vector<std::string>&)> user_domains;
  std::function<Result<RequestRows, std::string>(StatusCredentials&, const std::vector<std::string>&)>
      litespeed_requests;

  static CaptureSources host();
};

// What the capture keeps between runs (held by the snapshot saver).
struct CaptureState {
  StatusCredentials status_credentials;
  MySqlSnapshotState mysql_state;
  CaptureMap captures;
};

using FaultsByUid = std::map<uint32_t, FaultCounts>;

// The fault counts of the tick: one map per uid of `faults`, each raised
// flag named with its count in the uid's usage (0 or no usage giving 1).
FaultsByUid faults_by_uid(const ZelData& data);

// One capture run; returns the tick's faulting uids with their counts.
FaultsByUid capture_run(CaptureState& state, const ZelData& data, const CaptureSources& sources);

}  // namespace tessorim
