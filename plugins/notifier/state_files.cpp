/*
 * Moves the notifier's last-sent times between memory and two files. Loading reads each file and
 * passes its text to a decoder; a decoder that finds a fault returns none, and the loader then
 * keeps the default for that file alone. Saving runs the other way, encoding both values and
 * replacing the files one after the other, with failures logged rather than returned.
 */
#include "plugins/notifier/state_files.hpp"

#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/host_paths.hpp"
#include "core/json/json_reader.hpp"
#include "core/json/json_view.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/notifier/notifier_log.hpp"
#include "core/files.hpp"

namespace tessorim {

namespace {

// One map of the JSON file: an object whose values are all numbers.
bool decode_times(const DocView& v, NotifyTimes& out) {
  if (v.kind() != JsonKind::Object) return false;
  // Entries gather in a local map, so `out` stays untouched when a later value turns out not to be
  // a number.
  NotifyTimes times;
  const bool all_numbers = v.each_member([&](std::string_view key, const DocView& value) {
    if (value.kind() != JsonKind::Integer && value.kind() != JsonKind::Float) return false;
    // The value is checked before the key, so a non-number rejects the whole map even under a key
    // that would be dropped. If two keys parse to the same id, the later one wins.
    if (auto id = parse_i64(key); id.ok()) times.insert_or_assign(id.value(), value.number());
    return true;
  });
  if (!all_numbers) return false;
  out = std::move(times);
  return true;
}

// JSON object keys are strings, hence `to_string`. The map iterates in numeric order and
// ordered_json keeps insertion order, so 9 is written before 10.
nlohmann::ordered_json times_json(const NotifyTimes& times) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, time] : times) {
    out[std::to_string(id)] = std::isfinite(time) ? nlohmann::ordered_json(time) : nlohmann::ordered_json(nullptr);
  }
  return out;
}

std::string output_error_text(const ReplaceError& e) { return e.error.display(); }

// The state must survive a power loss, so it reaches the disk before the
// rename.
ReplaceOptions synced() {
  ReplaceOptions options;
  options.sync = true;
  return options;
}

}  // namespace

NotifierStatePaths notifier_state_paths() {
  return {paths::host_path(paths::kNotifierLastTs), paths::host_path(paths::kNotifierTimestamps)};
}

std::optional<double> decode_admin_timestamp(std::string_view text) {
  auto v = parse_f64(trim_unicode(text));
  if (!v.ok()) return std::nullopt;
  return v.value();
}

std::string encode_admin_timestamp(double admin) { return format_float_display(admin); }

std::optional<StoredTimestamps> decode_stored_timestamps(std::string_view text) {
  auto doc = JsonDoc::parse(text);
  if (!doc.ok()) return std::nullopt;
  const DocView root(doc.value());
  StoredTimestamps out;
  if (root.kind() == JsonKind::Array) {
    if (root.size() != 2) return std::nullopt;
    size_t index = 0;
    // Position alone decides here: `index` is 0 for the first element, which fills `users`, and 1
    // for the second, which fills `resellers`.
    const bool ok = root.each_element(
        [&](const DocView& item) { return decode_times(item, index++ == 0 ? out.users : out.resellers); });
    if (!ok) return std::nullopt;
    return out;
  }
  if (root.kind() != JsonKind::Object) return std::nullopt;
  int users_seen = 0;
  int resellers_seen = 0;
  const bool ok = root.each_member([&](std::string_view key, const DocView& value) {
    // The counter rises before the test, so a second "users" makes it 2 and fails the document
    // without decoding the value again.
    if (key == "users") return ++users_seen == 1 && decode_times(value, out.users);
    if (key == "resellers") return ++resellers_seen == 1 && decode_times(value, out.resellers);
    return true;
  });
  // A count still at 0 means the member was absent, which `each_member` alone would not report.
  if (!ok || users_seen != 1 || resellers_seen != 1) return std::nullopt;
  return out;
}

std::string encode_stored_timestamps(const StoredTimestamps& stored) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["users"] = times_json(stored.users);
  doc["resellers"] = times_json(stored.resellers);
  return json_dump(doc);
}

NotificationState load_notification_timestamps(const NotifierStatePaths& paths) {
  NotificationState state;
  // The two files are read independently, so a broken one does not cost the times held in the
  // other.
  if (auto text = read_utf8_file(paths.last_ts); text.ok()) {
    if (auto admin = decode_admin_timestamp(text.value())) state.admin_last_sent = *admin;
  }
  if (auto text = read_utf8_file(paths.timestamps); text.ok()) {
    if (auto stored = decode_stored_timestamps(text.value())) state.stored = std::move(*stored);
  }
  return state;
}

void save_notification_timestamps(const NotifyTimes& users, const NotifyTimes& resellers, double admin_last_sent,
                                  const NotifierStatePaths& paths) {
  // A failure here is only logged and the function goes on, so the JSON file still gets its
  // update.
  auto admin = replace_file(paths.last_ts, encode_admin_timestamp(admin_last_sent), synced());
  if (!admin.ok()) {
    log_warn(kNotifierLogTarget, "Unable to save admin timestamp to file",
             {{"error", log_display(output_error_text(admin.error()))}});
  }
  std::string json;
  try {
    // An exception while encoding ends the function before `replace_file` is called for the JSON
    // file; the administrator's file has been attempted by then.
    json = encode_stored_timestamps({users, resellers});
  } catch (const std::exception& e) {
    log_warn(kNotifierLogTarget, "Unable to serialize reseller timestamps", {{"error", log_display(e.what())}});
    return;
  }
  auto written = replace_file(paths.timestamps, json, synced());
  if (!written.ok()) {
    log_warn(kNotifierLogTarget, "Unable to save reseller timestamps to file",
             {{"error", log_display(output_error_text(written.error()))}});
  }
}

}  // namespace tessorim
