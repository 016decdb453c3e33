// Test support for the top viewer's run: a fake host that answers from
// its fields and records what the run asked, and a builder of top-file
// texts.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/top/top_host.hpp"
#include "cli/top/top_main.hpp"

namespace tessorim::testing {

// Lets a test play the machine under the viewer: fields are set first, run_top_on parses arguments
// and drives run_top on this host, and a TopRun carries back status, texts and the parsed
// document. Each override answers from a field, and those that log append a short tag to calls, so
// a test can check which questions were asked and in what order. top_account and top_file build
// the text that read_snapshot hands out. A host may serve several runs, but its log and captured
// arguments then carry over from one run to the next.
class FakeTopHost : public top::TopHost {
 public:
  int64_t clock = 1766000000;
  cli::Caller who{0, true};
  std::map<uint32_t, std::string> passwd;
  top::DaemonState daemon = top::DaemonState::Running;
  // Any state but "enabled" leaves the snapshot's MySQL figures alone, so a test of the merge has
  // to set it.
  VexctlStatus vexctl{"disabled", std::nullopt, std::nullopt};
  std::string mode = "none";
  std::optional<std::string> snapshot;  // none: the file cannot be read
  Config config = default_config();
  uint32_t min_uid = 500;
  uint32_t max_uid = 60000;
  top::RegularUserNames names;
  std::optional<UserLookupResult> panel;  // none: the helper fails
  // Left empty, this makes get_admins fail, which is not the same answer as an empty list.
  std::optional<std::vector<std::string>> admins;
  std::optional<std::vector<std::string>> reseller_users;
  vexmon::VexFiguresByUser vexmon_file;
  // What the live top tool adds (replacing the whole entry).
  vexmon::VexFiguresByUser vexmon_live;
  std::optional<VexLimitsByUser> limits;

  // The clock and both uid bounds leave no tag here, so a comparison of the log says nothing about
  // them.
  std::vector<std::string> calls;
  // Holds the argument of the latest lookup only; a later run on the same host overwrites it.
  std::vector<int64_t> looked_up;
  std::vector<std::string> limit_names;

  int64_t now() override { return clock; }
  cli::Caller caller() override {
    calls.push_back("caller");
    return who;
  }
  std::optional<std::string> username_for_uid(uint32_t uid) override {
    calls.push_back("passwd");
    auto it = passwd.find(uid);
    if (it == passwd.end()) return std::nullopt;
    return it->second;
  }
  top::DaemonState daemon_state() override {
    calls.push_back("daemon");
    return daemon;
  }
  void touch_marker() override { calls.push_back("marker"); }
  VexctlStatus vexctl_status() override {
    calls.push_back("vexctl");
    return vexctl;
  }
  std::string vex_mode() override {
    calls.push_back("mode");
    return mode;
  }
  Result<std::string, IoError> read_snapshot() override {
    calls.push_back("snapshot");
    // A missing file is the one read failure this host can produce; the run treats it as an empty
    // snapshot.
    if (!snapshot) return IoError::from_errno(ENOENT);
    return *snapshot;
  }
  Config settings() override {
    calls.push_back("settings");
    return config;
  }
  uint32_t uid_min() override { return min_uid; }
  uint32_t uid_max() override { return max_uid; }
  top::RegularUserNames system_names() override {
    calls.push_back("names");
    return names;
  }
  HelperResult<UserLookupResult> lookup_users(const std::vector<int64_t>& uids) override {
    calls.push_back("lookup_users");
    looked_up = uids;
    if (!panel) return HelperError{"no helper"};
    return *panel;
  }
  HelperResult<std::vector<std::string>> get_admins() override {
    calls.push_back("admins");
    if (!admins) return HelperError{"no helper"};
    return *admins;
  }
  // The reseller's name is ignored: the same list comes back whoever is asked about.
  HelperResult<std::vector<std::string>> get_reseller_users(std::string_view) override {
    calls.push_back("reseller_users");
    if (!reseller_users) return HelperError{"no helper"};
    return *reseller_users;
  }
  vexmon::VexFiguresByUser read_vexmon_data() override {
    calls.push_back("vexmon_file");
    return vexmon_file;
  }
  void run_vexmon(vexmon::VexFiguresByUser& data) override {
    calls.push_back("vexmon_live");
    // Entries are replaced name by name, so an account known only to the file keeps its figures
    // after the live tool has run.
    for (const auto& [name, stats] : vexmon_live) data[name] = stats;
  }
  HelperResult<VexLimitsByUser> get_vex_limits(const std::vector<std::string>& users) override {
    calls.push_back("vex_limits");
    limit_names = users;
    if (!limits) return HelperError{"no helper"};
    return *limits;
  }
};

// One run on the fake host.
struct TopRun {
  int status = -1;
  std::string out;
  std::string err;
  // The document read back; null when the output is not JSON.
  nlohmann::json doc;

  // The printed accounts' ids, in order.
  std::vector<uint32_t> ids() const {
    // A null document or one without "users" gives an empty list, the same as a run that printed
    // no accounts, so callers check the status as well. The contains test must come first, because
    // doc is const here and operator[] may not be given a missing key.
    std::vector<uint32_t> out_ids;
    if (doc.is_object() && doc.contains("users"))
      for (const auto& u : doc["users"]) out_ids.push_back(u["id"].get<uint32_t>());
    return out_ids;
  }
};

inline TopRun run_top_on(FakeTopHost& host, const std::vector<std::string>& args) {
  top::Cli cli;
  std::ostringstream parse_out, parse_err;
  TopRun run;
  // A status from the parser means the command line already settled the run: the host is never
  // asked, and out and doc stay empty.
  if (auto status = top::parse_top_cli(args, cli, parse_out, parse_err)) {
    run.status = *status;
    run.err = parse_err.str();
    return run;
  }
  std::ostringstream out, err;
  run.status = top::run_top(cli, host, out, err);
  run.out = out.str();
  run.err = err.str();
  // With exceptions turned off, bad text yields a discarded value instead of a throw. It becomes
  // null below, so an empty output can still be inspected.
  run.doc = nlohmann::json::parse(run.out, nullptr, false);
  if (run.doc.is_discarded()) run.doc = nullptr;
  return run;
}

// A top-file account: usage cpu `cpu` (other figures from it), limits 100.
inline nlohmann::json top_account(uint32_t id, const std::string& username, double cpu) {
  // Every figure differs, so a mixed-up field shows: v = 1 gives cpu 1, io 10, iops 2, ep 3, mem
  // 4096 and pno 4.
  const auto metrics = [](double v) {
    return nlohmann::json{{"cpu", {{"all", v}}}, {"io", {{"all", v * 10}}}, {"iops", v + 1},
                          {"ep", v + 2},         {"mem", v * 4096},        {"pno", v + 3}};
  };
  nlohmann::json a = {{"id", id}, {"usage", metrics(cpu)}, {"limit", metrics(100)}};
  // An empty name leaves the key out altogether, which is how tests get an account that must be
  // named from elsewhere.
  if (!username.empty()) a["username"] = username;
  return a;
}

// The default timestamp differs from the fake clock, so the file's time and the current time
// cannot be confused.
inline std::string top_file(const std::vector<nlohmann::json>& users,
                            const nlohmann::json& resellers = nlohmann::json::array(), int64_t timestamp = 1700000000) {
  return nlohmann::json{{"timestamp", timestamp}, {"users", users}, {"resellers", resellers}}.dump();
}

}  // namespace tessorim::testing
