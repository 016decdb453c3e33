// The notifier's memory of when it last notified: the administrator's time
// in /var/zel/statsnotifier_last.ts, and the per-owner and per-reseller
// times in /var/zel/statsnotifier_timestamps.json. Both files are replaced
// whole (temporary file, sync, rename), so a crash mid-write leaves the
// previous file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tessorim {

// Identifier (owner or reseller uid) to Unix seconds with fraction.
using NotifyTimes = std::map<int64_t, double>;

// The JSON file's content: customer groups by owner uid (0 for the
// administrator's own customers) and resellers by uid.
struct StoredTimestamps {
  NotifyTimes users;
  NotifyTimes resellers;
  bool operator==(const StoredTimestamps&) const = default;
};

// Everything the files hold; -1.0 for an administrator never notified.
struct NotificationState {
  double admin_last_sent = -1.0;
  StoredTimestamps stored;
};

struct NotifierStatePaths {
  std::filesystem::path last_ts;
  std::filesystem::path timestamps;
};

// The two fixed paths on this host.
NotifierStatePaths notifier_state_paths();

// The administrator's time from the text file's content: trimmed, read as
// a floating-point number; none when it is not one.
std::optional<double> decode_admin_timestamp(std::string_view text);
// Shortest decimal form without exponent or a trailing ".0".
std::string encode_admin_timestamp(double admin);

// The JSON file's content: an object with "users" and "resellers" (each
// exactly once, other members ignored) or an array of the two, each an
// object of numbers; keys that are not signed 64-bit decimals are dropped.
// None for anything else (trailing text, a null, a repeated member).
std::optional<StoredTimestamps> decode_stored_timestamps(std::string_view text);
// {"users":{...},"resellers":{...}}, compact, floats with ".0" for whole
// values and null when not finite.
std::string encode_stored_timestamps(const StoredTimestamps& stored);

// Both files; whatever is missing or malformed takes its default, silently.
NotificationState load_notification_timestamps(const NotifierStatePaths& paths = notifier_state_paths());

// Writes both files. A failure is logged as a warning ("Unable to save
// admin timestamp to file", "Unable to serialize reseller timestamps",
// "Unable to save reseller timestamps to file", field `error`) and leaves
// that file as it was; /var/zel is not created.
void save_notification_timestamps(const NotifyTimes& users, const NotifyTimes& resellers, double admin_last_sent,
                                  const NotifierStatePaths& paths = notifier_state_paths());

}  // namespace tessorim
