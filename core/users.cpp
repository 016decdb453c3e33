#include "core/users.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <pwd.h>
#include <unordered_set>
#include <utility>

#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

// The user database has one scan position per process; every full scan
// holds this lock from rewind to close.
std::mutex& user_db_scan_lock() {
  static std::mutex mu;
  return mu;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A home folder of the user database, placed like every other host path:
// on a simulated host the machine's user database names real folders
// (root's /root among them), and a tool run there must not write into them.
std::optional<std::string> home_on_host(std::optional<std::string> home) {
  if (!home || !is_valid_utf8(*home)) return std::nullopt;
  return paths::host_path(*home).string();
}

}  // namespace

int lookup_with_growing_buffer(const std::function<int(char* buf, size_t size)>& call) {
  int rc = 0;
  std::vector<char> buf;
  for (size_t size = kLookupBufferFirst; size <= kLookupBufferLast; size *= 2) {
    buf.assign(size, '\0');
    rc = call(buf.data(), size);
    if (rc != ERANGE) return rc;
  }
  return rc;
}

std::optional<std::string> username_for_uid(uint32_t uid) {
  std::vector<char> keep;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::optional<std::string> name;
  int rc = lookup_with_growing_buffer([&](char* buf, size_t size) {
    found = nullptr;
    int r = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf, size, &found);
    // Copy out while the buffer is alive.
    if (r == 0 && found != nullptr && found->pw_name != nullptr) name = std::string(found->pw_name);
    return r;
  });
  if (rc != 0 || found == nullptr || !name || !is_valid_utf8(*name)) return std::nullopt;
  return name;
}

Result<uint32_t> uid_for_username(std::string_view name) {
  if (has_nul(name)) return CoreError::user_not_found(std::string(name));
  const std::string cname(name);
  struct passwd pw {};
  struct passwd* found = nullptr;
  uid_t uid = 0;
  int rc = lookup_with_growing_buffer([&](char* buf, size_t size) {
    found = nullptr;
    int r = ::getpwnam_r(cname.c_str(), &pw, buf, size, &found);
    if (r == 0 && found != nullptr) uid = found->pw_uid;
    return r;
  });
  if (rc != 0) return CoreError::user_lookup_failed(cname, rc);
  if (found == nullptr) return CoreError::user_not_found(cname);
  return static_cast<uint32_t>(uid);
}

std::optional<std::string> home_dir_for_username(std::string_view name) {
  if (has_nul(name)) return std::nullopt;
  const std::string cname(name);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::optional<std::string> home;
  int rc = lookup_with_growing_buffer([&](char* buf, size_t size) {
    found = nullptr;
    int r = ::getpwnam_r(cname.c_str(), &pw, buf, size, &found);
    if (r == 0 && found != nullptr && found->pw_dir != nullptr) home = std::string(found->pw_dir);
    return r;
  });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return home_on_host(std::move(home));
}

std::optional<std::string> home_dir_for_uid(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::optional<std::string> home;
  int rc = lookup_with_growing_buffer([&](char* buf, size_t size) {
    found = nullptr;
    int r = ::getpwuid_r(uid, &pw, buf, size, &found);
    if (r == 0 && found != nullptr && found->pw_dir != nullptr) home = std::string(found->pw_dir);
    return r;
  });
  if (rc != 0 || found == nullptr) return std::nullopt;
  return home_on_host(std::move(home));
}

namespace {

// One pass over the user database in its own order, under the scan lock
// (getpwent keeps one scan position for the whole process).
template <typename Visit>
void scan_user_entries(Visit&& visit) {
  std::lock_guard<std::mutex> lock(user_db_scan_lock());
  ::setpwent();
  while (struct passwd* pw = ::getpwent()) visit(*pw);
  ::endpwent();
}

}  // namespace

std::vector<std::string> usernames_for_uid(uint32_t uid) { return std::move(usernames_for_uids({uid})[uid]); }

std::map<uint32_t, std::vector<std::string>> usernames_for_uids(const std::vector<uint32_t>& uids) {
  std::map<uint32_t, std::vector<std::string>> names;
  for (uint32_t uid : uids) names[uid];
  if (names.empty()) return names;
  scan_user_entries([&](const struct passwd& pw) {
    if (pw.pw_name == nullptr) return;
    auto wanted = names.find(static_cast<uint32_t>(pw.pw_uid));
    if (wanted == names.end()) return;
    std::string name(pw.pw_name);
    if (is_valid_utf8(name)) wanted->second.push_back(std::move(name));
  });
  // A uid the scan did not list may still be known to a direct lookup.
  for (auto& [uid, found] : names) {
    if (!found.empty()) continue;
    if (auto one = username_for_uid(uid)) found.push_back(std::move(*one));
  }
  return names;
}

namespace {

// The bytes an entry's texts take in a lookup buffer, with their ends.
size_t entry_text_size(const struct passwd& pw) {
  size_t size = 0;
  for (const char* text : {pw.pw_name, pw.pw_passwd, pw.pw_gecos, pw.pw_dir, pw.pw_shell})
    if (text != nullptr) size += std::strlen(text) + 1;
  return size;
}

}  // namespace

std::unordered_map<uint32_t, std::optional<std::string>> listed_usernames() {
  // An entry's texts within half the largest buffer fit it whatever a
  // source keeps beside them; a larger one is left to the direct lookup,
  // which may not fit it. A uid's later entries never count.
  constexpr size_t kSureFit = kLookupBufferLast / 2;
  std::unordered_map<uint32_t, std::optional<std::string>> names;
  std::unordered_set<uint32_t> direct;
  // getpwent grows its own buffer, so an oversized entry is read rather
  // than skipped and never hides that it came first.
  scan_user_entries([&](const struct passwd& pw) {
    const auto uid = static_cast<uint32_t>(pw.pw_uid);
    if (names.contains(uid) || direct.contains(uid)) return;
    if (entry_text_size(pw) > kSureFit) {
      direct.insert(uid);
      return;
    }
    std::optional<std::string> name;
    if (pw.pw_name != nullptr && is_valid_utf8(pw.pw_name)) name.emplace(pw.pw_name);
    names.emplace(uid, std::move(name));
  });
  return names;
}

std::vector<std::pair<uint32_t, std::string>> list_regular_users(uint32_t uid_min) {
  // getpwent_r shares the process's one scan position with getpwent, so
  // this scan takes the same lock as usernames_for_uid.
  std::lock_guard<std::mutex> lock(user_db_scan_lock());
  std::vector<std::pair<uint32_t, std::string>> users;
  ::setpwent();
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::optional<std::pair<uint32_t, std::string>> entry;
    // ERANGE leaves the scan on the same entry, so the grown buffer reads
    // it again.
    int rc = lookup_with_growing_buffer([&](char* buf, size_t size) {
      found = nullptr;
      int r = ::getpwent_r(&pw, buf, size, &found);
      if (r == 0 && found != nullptr && found->pw_name != nullptr)
        entry.emplace(static_cast<uint32_t>(found->pw_uid), std::string(found->pw_name));
      return r;
    });
    if (rc != 0 || found == nullptr || !entry) break;
    if (entry->first >= uid_min && is_valid_utf8(entry->second)) users.push_back(std::move(*entry));
  }
  ::endpwent();
  return users;
}

std::vector<std::pair<uint32_t, std::string>> list_regular_users() { return list_regular_users(read_uid_min()); }

namespace {

// The number of the first "<key> <u32>" line, or `fallback`.
uint32_t read_login_defs_u32(const std::filesystem::path& login_defs, std::string_view key, uint32_t fallback) {
  auto text = read_utf8_file(login_defs);
  if (!text.ok()) return fallback;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.substr(0, key.size()) != key) continue;
    auto pieces = split_unicode_whitespace(line);
    if (pieces.size() < 2) continue;
    auto n = parse_u32(pieces[1]);
    if (n.ok()) return n.value();
  }
  return fallback;
}

}  // namespace

uint32_t read_uid_min_from(const std::filesystem::path& login_defs) {
  return read_login_defs_u32(login_defs, "UID_MIN", kDefaultUidMin);
}

uint32_t read_uid_max_from(const std::filesystem::path& login_defs) {
  return read_login_defs_u32(login_defs, "UID_MAX", kDefaultUidMax);
}

uint32_t read_uid_max() { return read_uid_max_from(paths::host_path(paths::kLoginDefs)); }

uint32_t read_uid_min() { return read_uid_min_from(paths::host_path(paths::kLoginDefs)); }

}  // namespace tessorim
