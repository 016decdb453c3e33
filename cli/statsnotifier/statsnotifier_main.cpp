/*
 * Reports or changes whether one account receives fault notifications, answering with one JSON
 * line on standard output. The entry point parses the options, settles who is asking and which uid
 * is meant, then hands over to the query or to the setter. The account's own preference is a
 * marker file under its home, whose creation opts it out; the query reads that marker and adds
 * what the notifier's settings allow. Failures met while querying or setting are JSON replies with
 * exit status 0 too, so a caller has to read "result" rather than the status.
 */
#include "cli/statsnotifier/statsnotifier_main.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "cli/frame/caller_identity.hpp"
#include "cli/frame/tool_cli.hpp"
#include "cli/frame/tool_output.hpp"
#include "cli/statsnotifier/child_programs.hpp"
#include "cli/statsnotifier/opt_out.hpp"
#include "cli/statsnotifier/permission.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/notifications.hpp"
#include "core/users.hpp"

namespace tessorim::statsnotifier {

namespace {

constexpr std::string_view kTarget = "kolvarenix_statsnotifier";

// An empty optional means the option was not given, which keeps "--id 0" apart from no --id and a
// query apart from a request to change the preference.
struct Cli {
  bool json = false;
  std::optional<uint32_t> id;
  std::optional<std::string> notify_user;
};

// The daemon's log file, opened as the daemon opens it; when it cannot be
// opened every event is dropped and the run goes on.
void setup_logging() {
  std::vector<std::shared_ptr<LogSink>> sinks;
  auto fd = open_log_file(paths::host_path(paths::kDaemonLog));
  if (fd.ok()) sinks.push_back(std::make_shared<FdLogSink>(fd.value(), false, true));
  install_logger(LogFilter::from_env_or("info"), std::move(sinks));
}

uint64_t now_secs() {
  // std::time reports failure as -1, which the cast alone would turn into a huge timestamp; a
  // negative time becomes 0.
  std::time_t t = std::time(nullptr);
  return t < 0 ? 0 : static_cast<uint64_t>(t);
}

int reply(nlohmann::ordered_json doc) {
  std::cout << cli::json_line(doc) << std::flush;
  return 0;
}

int error_reply(const std::string& result) {
  nlohmann::ordered_json doc;
  // ordered_json keeps the order of insertion, so the assignments here and in the success replies
  // set the order of the keys.
  doc["result"] = result;
  doc["timestamp"] = now_secs();
  return reply(std::move(doc));
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Gathers both answers before building the reply, so a failed lookup or permission check gives an
// error reply and never half a result.
int query(uint32_t uid, bool host_root, HelperRunner& runner) {
  log_info(kTarget, "querying notification settings", {{"uid", LogValue(uid)}});
  auto fail = [&](const std::string& error) {
    // The log gets the error with its control characters escaped; the reply carries the unescaped
    // text behind "error: ".
    log_error(kTarget, "failed to query notification settings", {{"uid", LogValue(uid)}, {"error", log_display(escape_controls(error))}});
    return error_reply("error: " + error);
  };
  auto name = username_for_uid(uid);
  if (!name) return fail("uid " + std::to_string(uid) + " not found");
  auto home = home_dir_for_username(*name);
  if (!home) return fail("user " + *name + " not found");
  // The helper answers "disabled" while the reply says "notifyUser", hence the negation: a home
  // that is opted out gives false.
  bool notify_user = !notifications_disabled_for_home(*home);
  auto allowed = notifications_allowed(*name, host_root, PermissionSources::host(), runner);
  if (!allowed.ok()) return fail(allowed.error());
  nlohmann::ordered_json doc;
  doc["result"] = "success";
  doc["timestamp"] = now_secs();
  doc["notifyUser"] = notify_user;
  doc["notificationsAllowed"] = allowed.value();
  return reply(std::move(doc));
}

// Changes the marker by running commands under the account's name instead of touching the home
// from this process. Each command tolerates a state already reached, so repeating a request
// succeeds.
int set_preference(uint32_t uid, bool notify, bool host_root, HelperRunner& runner) {
  log_info(kTarget, "setting notification preference", {{"uid", LogValue(uid)}, {"notify", LogValue(notify)}});
  auto fail = [&](const std::string& error) {
    log_error(kTarget, "failed to update notification preference",
              {{"uid", LogValue(uid)}, {"error", log_display(escape_controls(error))}});
    return error_reply("error: " + error);
  };
  auto name = username_for_uid(uid);
  if (!name) return fail("uid " + std::to_string(uid) + " not found");
  auto home = home_dir_for_uid(uid);
  if (!home) return fail("uid " + std::to_string(uid) + " not found");
  const std::string dir = *home + "/" + std::string(kOptOutDirName);
  const std::string marker = dir + "/" + std::string(kOptOutFileName);
  const IsolationCommands isolation = IsolationCommands::host();
  if (!notify) {
    log_info(kTarget, "creating opt-out marker", {{"uid", LogValue(uid)}, {"username", LogValue(*name)}});
    // A returned value is the error text and an empty one means the command succeeded. The
    // directory comes first because touch does not create missing parents, and -p accepts one that
    // already exists.
    if (auto e = run_in_kelpix(*name, {"mkdir", "-p", dir}, host_root, isolation, runner)) return fail(*e);
    if (auto e = run_in_kelpix(*name, {"touch", marker}, host_root, isolation, runner)) return fail(*e);
  } else if (notifications_disabled_for_home(*home)) {
    log_info(kTarget, "removing opt-out marker", {{"uid", LogValue(uid)}, {"username", LogValue(*name)}});
    // Reached only while the account is opted out; enabling one that is not runs no command and
    // still replies success. With -f, a marker that vanished after the check is no failure.
    if (auto e = run_in_kelpix(*name, {"rm", "-f", marker}, host_root, isolation, runner)) return fail(*e);
  }
  log_info(kTarget, "notification preference updated", {{"uid", LogValue(uid)}, {"notify", LogValue(notify)}});
  nlohmann::ordered_json doc;
  doc["result"] = "success";
  doc["timestamp"] = now_secs();
  return reply(std::move(doc));
}

}  // namespace

int statsnotifier_main(int argc, const char* const* argv) {
  cli::restore_default_sigpipe();
  setup_logging();

  Cli args;
  CLI::App app("CLI utility for configuring Kolvarenix statistics notifier", "kolvarenix-statsnotifier");
  app.set_version_flag("-V,--version", "kolvarenix-statsnotifier 3.0.0", "Print version");
  app.add_flag("-j,--json", args.json, "Return data in JSON format");
  cli::add_u32_option(app, "--id", args.id,
                      "The account (uid) whose notification setting is shown or set (root only; required for "
                      "root, other callers always get their own)")
      ->type_name("ID");
  // Only "true" or "false" (any case): another value is refused rather
  // than read as an opt-out the caller did not ask for.
  app.add_option("--notifyUser", args.notify_user, "Enable or disable notifications for user (true/false)")
      ->type_name("NOTIFY_USER")
      ->check([](const std::string& value) {
        // CLI11 takes an empty string as acceptance and other text as the refusal. Only a copy is
        // lowered, so "TRUE" is stored as typed and has to be lowered again before the comparison
        // at the end of the run.
        const std::string v = lower(value);
        return v == "true" || v == "false" ? std::string() : std::string("value must be true or false");
      });
  if (auto status = cli::parse_tool_cli(app, argc, argv, std::cout, std::cerr)) return *status;

  if (!args.json) {
    std::cout << "Only JSON mode supported for now\n" << std::flush;
    return 255;
  }
  const cli::Caller caller = cli::current_caller();
  // Uid 0 means the host's root only in the initial user namespace, so this test has to come
  // before the uid gives any rights.
  if (!caller.initial_userns) return error_reply("error: permission denied");
  const uint32_t caller_uid = caller.uid;
  if (caller_uid == 0 && !args.id) {
    std::cout << "Please, specify user id via --id option\n" << std::flush;
    return 255;
  }
  const bool host_root = caller_uid == 0;
  // The id is present whenever it is read, since root without --id has already returned. Another
  // caller's --id is ignored: uid 1001 passing --id 1002 still gets 1001.
  const uint32_t target = host_root ? *args.id : caller_uid;
  log_info(kTarget, "processing request", {{"uid", LogValue(target)}, {"caller_uid", LogValue(caller_uid)}});

  ProcessHelperRunner runner;
  if (!args.notify_user) return query(target, host_root, runner);
  return set_preference(target, lower(*args.notify_user) == "true", host_root, runner);
}

}  // namespace tessorim::statsnotifier
