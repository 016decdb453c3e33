/*
 * Answers whether notifications are allowed for an account, by one of two routes. For host root it
 * asks the helper for the account's reseller and the administrator list, then takes the yes or no
 * from the global settings or the reseller's own file. Other callers get the flag from the
 * settings reader's JSON reply. A program that can't be run yields an error text, whereas an
 * unusable helper reply falls back to "root", both as reseller and as administrator list.
 */
#include "cli/statsnotifier/permission.hpp"

#include <algorithm>

#include "cli/statsnotifier/child_programs.hpp"
#include "cli/statsnotifier/key_value_file.hpp"
#include "core/host_paths.hpp"
#include "core/json/json_reader.hpp"
#include "core/log.hpp"
#include "core/texts/utf8.hpp"
#include "core/users.hpp"

namespace tessorim::statsnotifier {

namespace {

constexpr std::string_view kTarget = "kolvarenix_statsnotifier";

// A reseller name is put into a file name only when it names a file inside
// resellers.d: no separator, no NUL, not "." or "..".
bool usable_as_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<bool, std::string> administrator_route(std::string_view username, const PermissionSources& sources,
                                              HelperRunner& runner) {
  const SettingsMap global = read_key_value_file(sources.global_settings);
  auto uid = uid_for_username(username);
  if (!uid.ok()) return uid.error().display();

  auto info = run_child(runner, sources.cpapi_helper, {"user-info-sys", std::to_string(uid.value())});
  if (!info.ok()) return "failed to run cpapi helper: " + info.error();
  // A failing exit status is treated like an unusable reply and gives "root", not an error.
  const std::string reseller =
      info.value().status.success() ? reseller_from_reply(utf8_lossy(info.value().stdout_bytes)) : "root";

  auto admins_run = run_child(runner, sources.cpapi_helper, {"admins"});
  if (!admins_run.ok()) return "failed to run cpapi helper: " + admins_run.error();
  std::vector<std::string> admins = {"root"};
  if (admins_run.value().status.success()) {
    // A parsed list replaces the default completely, so "root" remains an administrator only if
    // the reply names it. After a failed or malformed reply the default stays.
    if (auto listed = admins_from_reply(utf8_lossy(admins_run.value().stdout_bytes))) admins = std::move(*listed);
  }

  bool allowed = false;
  std::string source;
  if (std::find(admins.begin(), admins.end(), reseller) != admins.end()) {
    allowed = is_truthy(lookup(global, "NOTIFY_CUSTOMER"));
    source = "admin NOTIFY_CUSTOMER";
  } else {
    SettingsMap own;
    if (usable_as_file_name(reseller))
      own = read_key_value_file(sources.resellers_dir / (reseller + "_StatsNotifier.cfg"));
    // An empty map means the file is missing, unreadable or has no key=value line, or that the
    // name was unusable; the global setting then decides. A file with other settings but without
    // NOTIFY_CUSTOMERS_ON_FAULTS still counts as the reseller's own and gives false.
    if (!own.empty()) {
      allowed = is_truthy(lookup(own, "NOTIFY_CUSTOMERS_ON_FAULTS"));
      source = "reseller NOTIFY_CUSTOMERS_ON_FAULTS";
    } else {
      allowed = is_truthy(lookup(global, "NOTIFY_INCLUDE_RESELLER_CUSTOMER"));
      source = "admin NOTIFY_INCLUDE_RESELLER_CUSTOMER (no reseller config)";
    }
  }
  log_info(kTarget, "checked notifications_allowed",
           {{"username", LogValue(username)},
            {"reseller", log_display(reseller)},
            {"source", log_display(source)},
            {"allowed", LogValue(allowed)}});
  return allowed;
}

Result<bool, std::string> reader_route(const PermissionSources& sources, HelperRunner& runner) {
  auto run = run_child(runner, sources.configs_reader, {"notification_allowed"});
  if (!run.ok()) {
    log_error(kTarget, "failed to run tessorim_configs_reader", {{"error", log_display(escape_controls(run.error()))}});
    return "failed to run " + sources.configs_reader + ": " + run.error();
  }
  const std::string out = utf8_lossy(run.value().stdout_bytes);
  if (!run.value().status.success()) {
    std::string msg = "Unable to get \"notifications_enabled\" parameter, reason: " + out + " \n " +
                      utf8_lossy(run.value().stderr_bytes);
    log_error(kTarget, "configs_reader failed", {{"msg", log_display(escape_controls(msg))}});
    return msg;
  }
  auto doc = JsonDoc::parse(trim_unicode(out));
  if (!doc.ok()) return "failed to parse configs_reader output: " + doc.error();
  bool allowed = false;
  const JsonNode& root = doc.value().root();
  if (root.kind == JsonKind::Object) {
    for (const JsonNode* m = doc.value().first_child(root); m; m = doc.value().next_sibling(*m)) {
      // The walk doesn't stop at a match, so the last Boolean member of this name wins. The string
      // "true" is passed over, and a reply without the flag leaves the answer at false.
      if (doc.value().key(*m) == "notification_allowed" && m->kind == JsonKind::Bool) allowed = m->flag;
    }
  }
  log_info(kTarget, "checked notifications_allowed via configs_reader", {{"allowed", LogValue(allowed)}});
  return allowed;
}

}  // namespace

PermissionSources PermissionSources::host() {
  const auto dir = paths::host_path(paths::kPluginConfigDir);
  return {dir / "StatsNotifier.cfg", dir / "resellers.d", paths::host_path(paths::kCpapiHelper).string(),
          paths::host_path(paths::kConfigsReader).string()};
}

// Expects an object such as {"users": [{"reseller": "r1"}]}, which gives "r1". Any other shape
// gives "root", so callers always have a name to look up.
std::string reseller_from_reply(std::string_view reply) {
  auto doc = JsonDoc::parse(trim_unicode(reply));
  if (!doc.ok()) return "root";
  const JsonDoc& d = doc.value();
  if (d.root().kind != JsonKind::Object) return "root";
  const JsonNode* users = nullptr;
  for (const JsonNode* m = d.first_child(d.root()); m; m = d.next_sibling(*m))
    if (d.key(*m) == "users") users = m;
  if (users == nullptr || users->kind != JsonKind::Array) return "root";
  std::optional<std::string> first;
  for (const JsonNode* u = d.first_child(*users); u; u = d.next_sibling(*u)) {
    // One malformed entry rejects the whole reply, even after a reseller was found: [{"reseller":
    // "r1"}, {}] gives "root".
    if (u->kind != JsonKind::Object) return "root";
    const JsonNode* reseller = nullptr;
    for (const JsonNode* m = d.first_child(*u); m; m = d.next_sibling(*m))
      if (d.key(*m) == "reseller") reseller = m;
    if (reseller == nullptr || reseller->kind != JsonKind::String) return "root";
    if (!first) first = std::string(d.text(*reseller));
  }
  // The first user's reseller is the answer; an empty array or an empty first name ends as "root".
  return first && !first->empty() ? *first : "root";
}

// No value means the reply was unusable, which differs from an empty list: "[]" gives a list with
// no logins, while ["a", 1] gives no value.
std::optional<std::vector<std::string>> admins_from_reply(std::string_view reply) {
  auto doc = JsonDoc::parse(trim_unicode(reply));
  if (!doc.ok()) return std::nullopt;
  const JsonDoc& d = doc.value();
  if (d.root().kind != JsonKind::Array) return std::nullopt;
  std::vector<std::string> logins;
  for (const JsonNode* e = d.first_child(d.root()); e; e = d.next_sibling(*e)) {
    if (e->kind != JsonKind::String) return std::nullopt;
    logins.emplace_back(d.text(*e));
  }
  return logins;
}

Result<bool, std::string> notifications_allowed(std::string_view username, bool host_root,
                                                const PermissionSources& sources, HelperRunner& runner) {
  // The user name matters to the administrator route alone; the settings reader is started without
  // it.
  return host_root ? administrator_route(username, sources, runner) : reader_route(sources, runner);
}

}  // namespace tessorim::statsnotifier
