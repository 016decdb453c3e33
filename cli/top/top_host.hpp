// Everything a kolvarenix-top run reads from the host or asks a helper,
// behind one interface, so the run's order and rules can be tested on a
// fake host; the real one reads the fixed host paths and runs the
// helper programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/frame/caller_identity.hpp"
#include "cli/top/regular_users.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/helper_replies.hpp"
#include "plugins/helpers/helper_output.hpp"
#include "plugins/helpers/vex_helper.hpp"
#include "plugins/helpers/vexctl_status.hpp"
#include "plugins/helpers/vexmon_sources.hpp"

namespace tessorim::top {

class TopHost {
 public:
  virtual ~TopHost() = default;
  // Unix seconds.
  virtual int64_t now() = 0;
  // The real uid and whether the process is in the initial user namespace.
  virtual cli::Caller caller() = 0;
  virtual std::optional<std::string> username_for_uid(uint32_t uid) = 0;
  virtual DaemonState daemon_state() = 0;
  // Creates the vexator marker when missing and sets its times to now;
  // failures are ignored.
  virtual void touch_marker() = 0;
  virtual VexctlStatus vexctl_status() = 0;
  virtual std::string vex_mode() = 0;
  // The top file's whole text; an error for anything but a regular file
  // of at most 256 MiB.
  virtual Result<std::string, IoError> read_snapshot() = 0;
  // The settings, or every default when they cannot be read or parsed.
  virtual Config settings() = 0;
  virtual uint32_t uid_min() = 0;
  virtual uint32_t uid_max() = 0;
  virtual RegularUserNames system_names() = 0;
  virtual HelperResult<UserLookupResult> lookup_users(const std::vector<int64_t>& uids) = 0;
  virtual HelperResult<std::vector<std::string>> get_admins() = 0;
  virtual HelperResult<std::vector<std::string>> get_reseller_users(std::string_view reseller) = 0;
  virtual vexmon::VexFiguresByUser read_vexmon_data() = 0;
  virtual void run_vexmon(vexmon::VexFiguresByUser& data) = 0;
  virtual HelperResult<VexLimitsByUser> get_vex_limits(const std::vector<std::string>& users) = 0;
};

// The host as it is (fixed paths resolved through the host-path module).
TopHost& real_top_host();

// Opens `path` for writing without truncating it, creating it with mode
// 0666 less the umask, and sets its access and modification times to
// now. False when any of it failed.
bool touch_file(const std::string& path);

}  // namespace tessorim::top
