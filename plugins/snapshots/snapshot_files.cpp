/*
 * Turns a capture into compressed JSON files and writes them under the account's own identity.
 * write_snapshot prepares the bytes and paths with the process's own rights, then switches the
 * effective ids, writes the sidecar and the snapshot, and lets CredentialGuard switch back. Thread
 * columns arrive packed and are unpacked only while the record is built. The order matters
 * throughout: making the folder and changing groups need root, so both come before the uid is
 * given up, and the uid is the first thing taken back.
 */
#include "plugins/snapshots/snapshot_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "core/files.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

constexpr const char* kTarget = "tessorim_plugins::savers";
constexpr gid_t kNobodyFallbackGid = 65534;

CoreError io_text(std::string text) { return CoreError::io(IoError::custom(std::move(text))); }

// A text of exactly 256 bytes is kept whole, while 300 bytes of ASCII become 256 plus the three
// dots, 259 in all. A character that straddles the limit is dropped entirely.
std::string cut_query_text(const std::string& text) {
  if (text.size() <= kSnapshotQueryTextBytes) return text;
  std::string cut(utf8_truncate_bytes(text, kSnapshotQueryTextBytes));
  cut += "...";
  return cut;
}

// Starting from an explicit array makes a capture without rows come out as [] and not as null.
nlohmann::json rows_json(const std::vector<std::vector<std::string>>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

// Turns an exception from json_dump into an error result, so text that cannot be written as JSON
// costs one file and does not unwind through the whole pass.
Result<std::string> serialize(const nlohmann::json& value) {
  try {
    return json_dump(value);
  } catch (const std::exception& e) {
    return CoreError::config(e.what());
  }
}

Result<std::vector<gid_t>> current_groups() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int n = ::getgroups(0, nullptr);
    if (n < 0) return CoreError::io_errno(errno);
    // The spare slot keeps the size above zero: with a size of 0 getgroups only reports the count
    // and fills nothing. It also leaves room for one group added since the first call, so 3 groups
    // get a buffer of 4, cut back to 3 afterwards.
    std::vector<gid_t> groups(static_cast<size_t>(n) + 1);
    int got = ::getgroups(static_cast<int>(groups.size()), groups.data());
    if (got >= 0) {
      groups.resize(static_cast<size_t>(got));
      return groups;
    }
    if (errno != EINVAL) return CoreError::io_errno(errno);
    // The list grew between the two calls: ask again.
  }
  return CoreError::io_errno(EINVAL);
}

// Restores a switch when it goes out of scope, so no way out of a write
// leaves the process under the account's identity.
class CredentialGuard {
 public:
  // Takes the saved ids over by move, and copying is deleted because a second guard would restore
  // the same switch twice. With `switched` false the destructor changes nothing.
  explicit CredentialGuard(SavedCredentials saved) : saved_(std::move(saved)) {}
  CredentialGuard(const CredentialGuard&) = delete;
  CredentialGuard& operator=(const CredentialGuard&) = delete;
  ~CredentialGuard() { restore_credentials(saved_); }

 private:
  SavedCredentials saved_;
};

// Refuses a path that is a symbolic link; a path that cannot be read
// (normally: not there yet) passes.
Status refuse_link(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at the name itself where stat would follow the link. This check gives a clear
  // message early; a link that appears after it is still refused by O_NOFOLLOW at the open.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return io_text("snapshot file " + path.string() + " is a symlink");
  return {};
}

// Writes one file under the credentials in force (see
// write_file_as_owner), once refuse_link has passed it.
Status write_owned_file(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  // The account owns the folder and may have planted a link or a FIFO:
  // never follow the one, never wait on the other. The file is its
  // owner's alone from the start: other users can open it by name through
  // the folder's 0751, and one cut short by a failed write (the account's
  // quota, a full disk) keeps the mode it was created with.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return CoreError::io_errno(errno);
  if (::fstat(fd.get(), &st) != 0) return CoreError::io_errno(errno);
  // O_NONBLOCK makes the open of a FIFO without a reader fail at once, but one with a reader does
  // open, and this check turns it away. fstat asks about the opened file, so the answer cannot
  // differ from what is written to.
  if (!S_ISREG(st.st_mode)) return io_text("snapshot file " + path.string() + " is not a regular file");
  // Leaving here on a failed write skips the fchmod, so only a file written in full is ever set to
  // 0400.
  if (auto written = write_all(fd.get(), bytes); !written.ok()) return CoreError::io(written.error());
  (void)::fchmod(fd.get(), 0400);
  return {};
}

// The compressed bytes of one snapshot object.
Result<std::string> packed_json(const nlohmann::json& value, uint32_t level) {
  auto text = serialize(value);
  if (!text.ok()) return std::move(text).error();
  return compress_snapshot(*text, level);
}

}  // namespace

namespace {

// The length is copied in the machine's own byte order, which take_packed reads back the same way.
// A name of 3 bytes with a value of 5 takes 4 + 3 + 4 + 5 = 16 bytes.
void append_packed(std::string& out, std::string_view bytes) {
  const auto size = static_cast<uint32_t>(bytes.size());
  char length[sizeof size];
  std::memcpy(length, &size, sizeof size);
  out.append(length, sizeof size);
  out.append(bytes);
}

// The next packed piece of `rest`, taken off its front; none when `rest`
// is cut short.
std::optional<std::string_view> take_packed(std::string_view& rest) {
  // The returned view points into the caller's bytes and lives no longer than they do. When the
  // length is there but the piece is short, `rest` has already lost its four length bytes, so a
  // caller must stop at none and not try again.
  uint32_t size = 0;
  if (rest.size() < sizeof size) return std::nullopt;
  std::memcpy(&size, rest.data(), sizeof size);
  rest.remove_prefix(sizeof size);
  if (rest.size() < size) return std::nullopt;
  std::string_view piece = rest.substr(0, size);
  rest.remove_prefix(size);
  return piece;
}

}  // namespace

std::string pack_thread_columns(const nlohmann::json& columns) {
  std::string out;
  for (const auto& [name, value] : columns.items()) {
    append_packed(out, name);
    // get_ref throws when the value is not a string, so a column of another type must be made a
    // string before it gets here.
    append_packed(out, value.get_ref<const std::string&>());
  }
  return out;
}

// Reads name and value by turns until nothing is left. Empty input gives an empty object, not
// none; a name without its value gives none.
std::optional<nlohmann::json> unpack_thread_columns(std::string_view packed) {
  nlohmann::json object = nlohmann::json::object();
  while (!packed.empty()) {
    auto name = take_packed(packed);
    if (!name) return std::nullopt;
    auto value = take_packed(packed);
    if (!value) return std::nullopt;
    object[std::string(*name)] = std::string(*value);
  }
  return object;
}

gid_t snapshot_file_group() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // Any failed lookup, not only a missing user, ends in the fallback gid. The gid is copied out
  // before buf, which holds the entry's strings, goes away.
  if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_gid;
  return kNobodyFallbackGid;
}

nlohmann::json snapshot_record_json(uint32_t uid, int64_t dump_time, std::string_view server_id,
                                    int64_t incident_start_time, const FaultCounts& faults,
                                    const SnapshotCapture& capture) {
  nlohmann::json faults_json = nlohmann::json::object();
  for (const auto& [name, count] : faults)
    if (count >= 1) faults_json[name] = count;
  nlohmann::json proc = nlohmann::json::object();
  // A thread whose bytes do not unpack is left out, and the rest of the record is still built.
  for (const auto& [tid, columns] : capture.snap_proc)
    if (auto object = unpack_thread_columns(columns)) proc[tid] = std::move(*object);
  nlohmann::json sql = nlohmann::json::array();
  for (const auto& row : capture.snap_sql) {
    // The capture is const, so the cut is made on a copy. Only the third column is shortened, and
    // rows with fewer than three pass unchanged.
    std::vector<std::string> copy = row;
    if (copy.size() >= 3) copy[2] = cut_query_text(copy[2]);
    sql.push_back(std::move(copy));
  }
  nlohmann::json record = nlohmann::json::object();
  record["uid"] = uid;
  record["dump_time"] = dump_time;
  record["server_id"] = std::string(server_id);
  record["incident_start_time"] = incident_start_time;
  record["snap_faults"] = std::move(faults_json);
  record["snap_proc"] = std::move(proc);
  record["snap_sql"] = std::move(sql);
  record["snap_http"] = rows_json(capture.snap_http);
  return record;
}

nlohmann::json snapshot_sidecar_json(uint32_t uid, int64_t dump_time, std::string_view server_id,
                                     const std::vector<DomainAttribution>& domains) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : domains) {
    nlohmann::json entry = nlohmann::json::object();
    entry["docroot"] = d.docroot;
    entry["domain_id"] = d.domain_id;
    // The key is present for every domain, with null standing for an unknown name, so a reader
    // need not test for a missing member.
    entry["name"] = d.name ? nlohmann::json(*d.name) : nlohmann::json(nullptr);
    entry["tids"] = d.tids;
    list.push_back(std::move(entry));
  }
  nlohmann::json sidecar = nlohmann::json::object();
  sidecar["domains"] = std::move(list);
  sidecar["dump_time"] = dump_time;
  sidecar["server_id"] = std::string(server_id);
  sidecar["uid"] = uid;
  return sidecar;
}

Result<std::string> compress_snapshot(std::string_view bytes, uint32_t level) {
  // Level 0 means no compression to zlib, so it is raised to 1; a level of 12 comes down to 9.
  int z_level = level == 0 ? 1 : (level > 9 ? 9 : static_cast<int>(level));
  // compressBound gives the largest size the result can have, so the buffer is big enough before
  // compress2 starts. `size` goes in as that capacity and comes back as the length used, and the
  // resize drops the zero bytes that would otherwise trail the stream.
  uLongf size = ::compressBound(static_cast<uLong>(bytes.size()));
  std::string out(size, '\0');
  int rc = ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                       static_cast<uLong>(bytes.size()), z_level);
  if (rc != Z_OK) return io_text("zlib compression failed: error " + std::to_string(rc));
  out.resize(size);
  return out;
}

Result<std::filesystem::path> ensure_snapshot_dir(const std::filesystem::path& snapshot_dir, uint32_t uid) {
  std::filesystem::path dir = snapshot_dir / std::to_string(uid);
  struct stat st {};
  // stat follows links, so a link to an existing folder skips the creation here and is then
  // refused by the lstat below, which runs for old and new folders alike.
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return CoreError::io_errno(ec.value());
    // The mode is set separately because create_directories is subject to the process's umask.
    // Parents made on the way keep their default mode and owner.
    if (::chmod(dir.c_str(), 0751) != 0) return CoreError::io_errno(errno);
    // Not being root means the folder stays ours.
    (void)::chown(dir.c_str(), uid, 0);
  }
  if (::lstat(dir.c_str(), &st) != 0) return CoreError::io_errno(errno);
  if (!S_ISDIR(st.st_mode)) return io_text("snapshot directory " + dir.string() + " is not a real directory");
  return dir;
}

// Groups and gid are changed while the process is still root, since after seteuid it would no
// longer be allowed to. seteuid leaves the real and saved uids alone, which is what makes the way
// back possible. Under POSIX the ids belong to the whole process, so the span until the
// restoration should stay short.
Result<SavedCredentials> switch_to_account(uid_t uid, std::optional<gid_t> group) {
  SavedCredentials saved;
  // Not being root, or writing for uid 0, is no error: `switched` stays false, the caller writes
  // under its present identity, and the restoration does nothing.
  if (::geteuid() != 0 || uid == 0) return saved;
  saved.euid = ::geteuid();
  saved.egid = ::getegid();
  auto groups = current_groups();
  // The group list is read before any id is touched, so a failure here has nothing to undo.
  if (!groups.ok()) return std::move(groups).error();
  saved.groups = std::move(*groups);
  const gid_t target_gid = group ? *group : snapshot_file_group();
  if (::setgroups(0, nullptr) != 0) return CoreError::io_errno(errno);
  if (::setegid(target_gid) != 0) {
    // errno is kept first, because the calls that undo the change may overwrite it.
    int err = errno;
    (void)::setgroups(saved.groups.size(), saved.groups.data());
    return CoreError::io_errno(err);
  }
  if (::seteuid(uid) != 0) {
    int err = errno;
    (void)::setegid(saved.egid);
    (void)::setgroups(saved.groups.size(), saved.groups.data());
    return CoreError::io_errno(err);
  }
  // Set only after all three changes have succeeded; the failure paths above undo their own part
  // and return no saved ids.
  saved.switched = true;
  return saved;
}

void restore_credentials(const SavedCredentials& saved) {
  if (!saved.switched) return;
  // The uid comes back first because setegid and setgroups need root again. A failure is logged
  // and the next step is still tried.
  if (::seteuid(saved.euid) != 0)
    log_error(kTarget, "Failed to restore euid to " + std::to_string(saved.euid) + ": " + os_error_text(errno));
  if (::setegid(saved.egid) != 0)
    log_error(kTarget, "Failed to restore egid to " + std::to_string(saved.egid) + ": " + os_error_text(errno));
  // An empty saved list is set back too: the switch cleared the groups,
  // and the process must end with the list it had.
  if (::setgroups(saved.groups.size(), saved.groups.data()) != 0)
    log_error(kTarget, "Failed to restore supplementary groups: " + os_error_text(errno));
}

Status write_file_as_owner(const std::filesystem::path& path, uint32_t uid, std::string_view bytes) {
  if (Status link = refuse_link(path); !link.ok()) return link;
  auto saved = switch_to_account(uid);
  if (!saved.ok()) return std::move(saved).error();
  // From here every return restores the ids; the returns above leave with nothing switched.
  CredentialGuard guard(std::move(*saved));
  return write_owned_file(path, bytes);
}

Status write_snapshot(const SnapshotPass& pass, uint32_t uid, int64_t incident_start_time, int64_t& snapshot_count,
                      const FaultCounts& faults) {
  // An account without a capture still gets a snapshot with its fault counts and empty sections,
  // and no sidecar, as it has no domains.
  static const SnapshotCapture kEmpty;
  const SnapshotCapture* capture = &kEmpty;
  if (pass.captures != nullptr) {
    auto it = pass.captures->find(uid);
    if (it != pass.captures->end()) capture = &it->second;
  }
  const std::string stem = std::to_string(pass.dump_time);
  using Ready = Result<std::pair<std::filesystem::path, std::string>>;
  // Does everything that needs the process's own rights or can fail early: folder, JSON,
  // compression and link check. For uid 1001 and dump time 5000 the path ends in
  // 1001/5000.snapshot.
  const auto ready = [&](const nlohmann::json& value, const char* suffix) -> Ready {
    auto dir = ensure_snapshot_dir(pass.snapshot_dir, uid);
    if (!dir.ok()) return std::move(dir).error();
    auto packed = packed_json(value, pass.compresslevel);
    if (!packed.ok()) return std::move(packed).error();
    std::filesystem::path path = *dir / (stem + suffix);
    if (Status link = refuse_link(path); !link.ok()) return std::move(link).error();
    return std::pair{std::move(path), std::move(*packed)};
  };

  // Both files are made ready first, so that one credential switch serves
  // the two writes; the sidecar is still written first.
  std::optional<Ready> sidecar;
  // `sidecar` stays unset when there are no domains, which keeps "not needed" apart from "failed"
  // in the checks below.
  if (!capture->domains.empty())
    sidecar = ready(snapshot_sidecar_json(uid, pass.dump_time, pass.server_id, capture->domains), ".domains");
  Ready snapshot =
      ready(snapshot_record_json(uid, pass.dump_time, pass.server_id, incident_start_time, faults, *capture),
            ".snapshot");
  Status sidecar_written = {};
  Status snapshot_written = {};
  if (sidecar && !sidecar->ok()) sidecar_written = sidecar->error();
  if (!snapshot.ok()) snapshot_written = snapshot.error();
  // The two files are judged apart: when one could not be made ready, the other is still written.
  if (sidecar_written.ok() || snapshot_written.ok()) {
    auto saved = switch_to_account(uid, pass.file_group);
    if (!saved.ok()) {
      // A failed switch counts against both files, but an error from the earlier stage is kept in
      // place of this one.
      if (sidecar_written.ok()) sidecar_written = saved.error();
      if (snapshot_written.ok()) snapshot_written = saved.error();
    } else {
      // The guard ends with this block, so the warning below is already logged under the process's
      // own ids.
      CredentialGuard guard(std::move(*saved));
      if (sidecar && sidecar_written.ok()) sidecar_written = write_owned_file((*sidecar)->first, (*sidecar)->second);
      if (snapshot_written.ok()) snapshot_written = write_owned_file(snapshot->first, snapshot->second);
    }
  }

  if (sidecar && !sidecar_written.ok()) {
    const std::string error = sidecar_written.error().display();
    tagged_emitter(pass.report_scope)({{"feature", "domain_zel"}}, [&] {
      log_warn(kTarget, "Unable to write per-domain snapshot sidecar; this snapshot will read as account-level only",
               {{"uid", uid}, {"error", log_display(error)}});
    });
  }
  if (!snapshot_written.ok()) return snapshot_written;
  // This is the caller's own incident counter, the one process_zel holds against the limit, so a
  // failed write does not use up one of the incident's snapshots.
  ++snapshot_count;
  return {};
}

}  // namespace tessorim
