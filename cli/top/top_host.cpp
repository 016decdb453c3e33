/*
 * Supplies a top run with what it needs from the running host: the time, the caller, files and
 * helper replies. Most methods only forward to the core and helper functions, with paths resolved
 * for the host. The rules kept here are the size bound on the snapshot, the fallback to default
 * settings and a caller identity that is worked out once and shared.
 */
#include "cli/top/top_host.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "cli/frame/vexctl_host.hpp"
#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/users.hpp"
#include "plugins/helpers/cpapi_client.hpp"

namespace tessorim::top {

bool touch_file(const std::string& path) {
  // The temporary UniqueFd closes the descriptor at the end of this condition; the open only makes
  // sure the file exists and is writable. Without O_TRUNC its content stays, and O_NOCTTY keeps a
  // terminal at that path from becoming the controlling one.
  if (!UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666)).open()) return false;
  // Opening an existing file does not renew its times, hence this call; a null times argument sets
  // both to now.
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0;
}

namespace {

// The daemon's top file for 100,000 accounts is some tens of MiB; anything
// past this bound is not one it wrote and would only exhaust memory.
constexpr size_t kMaxSnapshotBytes = size_t{256} << 20;

class RealTopHost : public TopHost {
 public:
  int64_t now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  cli::Caller caller() override {
    if (!caller_) caller_ = cli::current_caller();
    return *caller_;
  }
  std::optional<std::string> username_for_uid(uint32_t uid) override { return tessorim::username_for_uid(uid); }
  DaemonState daemon_state() override { return daemon_running(paths::host_path(paths::kPidFile)); }
  void touch_marker() override { (void)touch_file(paths::host_path(paths::kVexatorTs).string()); }
  // Goes through caller() so that this answer rests on the same identity the run checked.
  VexctlStatus vexctl_status() override { return cli::vexctl_list(caller()); }
  std::string vex_mode() override { return vexmon::vex_mode(paths::host_path(paths::kVexHelper).string()); }
  Result<std::string, IoError> read_snapshot() override {
    // The bound is 256 << 20, or 268,435,456 bytes. The run treats an error from here as an empty
    // snapshot.
    return read_utf8_regular_file(paths::host_path(paths::kTopFile), kMaxSnapshotBytes);
  }
  Config settings() override {
    auto text = read_utf8_file(paths::host_path(paths::kSettingsFile));
    if (!text.ok()) return default_config();
    auto parsed = parse_config(*text);
    // A text that fails to parse is dropped whole, so no setting from it is mixed with the
    // defaults.
    return parsed.ok() ? std::move(parsed).value() : default_config();
  }
  uint32_t uid_min() override { return read_uid_min(); }
  uint32_t uid_max() override { return read_uid_max(); }
  RegularUserNames system_names() override { return regular_user_names(); }
  HelperResult<UserLookupResult> lookup_users(const std::vector<int64_t>& uids) override {
    return helpers::lookup_users(uids);
  }
  HelperResult<std::vector<std::string>> get_admins() override { return helpers::get_admins(); }
  HelperResult<std::vector<std::string>> get_reseller_users(std::string_view reseller) override {
    return helpers::get_reseller_users(reseller);
  }
  vexmon::VexFiguresByUser read_vexmon_data() override { return vexmon::read_vexmon_data(); }
  void run_vexmon(vexmon::VexFiguresByUser& data) override { vexmon::run_vexmon(data); }
  HelperResult<VexLimitsByUser> get_vex_limits(const std::vector<std::string>& users) override {
    return helpers::get_vex_limits(users);
  }

 private:
  std::optional<cli::Caller> caller_;  // computed once, on the first question
};

}  // namespace

TopHost& real_top_host() {
  // Built on the first call and kept until the program ends, so the reference stays valid and the
  // remembered caller carries over between calls.
  static RealTopHost host;
  return host;
}

}  // namespace tessorim::top
