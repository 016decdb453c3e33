// Translation between uids and user names through the system user
// database, the scan of regular (non-system) users, and the lowest regular
// uid from /etc/login.defs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessorim {

// The lowest regular uid when /etc/login.defs does not say.
inline constexpr uint32_t kDefaultUidMin = 500;
// The highest regular uid when /etc/login.defs does not say.
inline constexpr uint32_t kDefaultUidMax = 60000;

// The user name of a uid; none when there is no entry, the lookup fails
// or the name is not UTF-8.
std::optional<std::string> username_for_uid(uint32_t uid);

// The uid of a user name; CoreError::UserNotFound when there is no such
// user (or the name holds a NUL), CoreError::UserLookupFailed with the
// lookup's errno when the lookup itself fails.
Result<uint32_t> uid_for_username(std::string_view name);

// The home directory of a user; none on any failure or a non-UTF-8 home.
// Placed on the host like a fixed path: under $TESSORIM_ROOT in a
// simulated-host build, as the database says in a default build.
std::optional<std::string> home_dir_for_username(std::string_view name);
// The home directory of a uid, placed the same way; none on any failure or
// a non-UTF-8 home.
std::optional<std::string> home_dir_for_uid(uint32_t uid);

// Every name the user database lists for the uid, in database order
// (several entries may share a uid); empty when there is none.
std::vector<std::string> usernames_for_uid(uint32_t uid);

// The same for each of `uids` from one scan of the user database: every
// uid asked for has its entry, as usernames_for_uid gives it.
std::map<uint32_t, std::vector<std::string>> usernames_for_uids(const std::vector<uint32_t>& uids);

// The name username_for_uid gives each uid the user database lists, from
// one scan: that of the uid's first entry in database order, none when it
// is not UTF-8. A uid the scan did not list (a source that does not list
// its users, a scan cut short by an error) or whose first entry would not
// fit the direct lookup's largest buffer is absent: only username_for_uid
// can tell its name.
std::unordered_map<uint32_t, std::optional<std::string>> listed_usernames();

// Every (uid, name) whose uid is at least read_uid_min(), in database
// order. A scan cut short by an error returns what it had.
std::vector<std::pair<uint32_t, std::string>> list_regular_users();
// The same scan with an explicit lowest regular uid.
std::vector<std::pair<uint32_t, std::string>> list_regular_users(uint32_t uid_min);

// The UID_MIN of /etc/login.defs, or 500.
uint32_t read_uid_min();
// The same on an explicit file.
uint32_t read_uid_min_from(const std::filesystem::path& login_defs);
// The UID_MAX of /etc/login.defs, or 60000, by the same reading.
uint32_t read_uid_max();
uint32_t read_uid_max_from(const std::filesystem::path& login_defs);

// The buffer sizes of every lookup: 4096 bytes doubled on ERANGE up to
// 1 MiB, nine attempts at most.
inline constexpr size_t kLookupBufferFirst = 4096;
inline constexpr size_t kLookupBufferLast = 1048576;

// Runs one reentrant lookup with a zero-filled buffer that grows on
// ERANGE; returns the call's last result (ERANGE at the largest buffer).
// The callable gets the buffer and its size and returns 0 or an errno.
int lookup_with_growing_buffer(const std::function<int(char* buf, size_t size)>& call);

}  // namespace tessorim
