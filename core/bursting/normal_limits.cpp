#include "core/bursting/normal_limits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "core/helper_replies.hpp"
#include "core/host_paths.hpp"
#include "core/json/json_pull.hpp"
#include "core/json/json_record_pull.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"

namespace tessorim {

const RecordDef<ZelLimits>& zel_limits_record_def() {
  using R = ZelLimits;
  constexpr auto kOptional = FieldPresence::Optional;
  static const RecordDef<R> def(kZelLimitsTexts,
                                {{"cpu", &R::cpu},
                                 {"io", &R::io},
                                 {"ncpu", &R::ncpu, kOptional},
                                 {"mem", &R::mem, kOptional},
                                 {"ep", &R::ep, kOptional},
                                 {"pmem", &R::pmem, kOptional},
                                 {"nproc", &R::nproc, kOptional},
                                 {"iops", &R::iops, kOptional}},
                                2);
  return def;
}

namespace {

// Walks the document's members: `on_key` sees each key before its value
// is read (the key's text is only valid until then) and returns what
// `on_record` gets with the member's checked record. The empty text on
// success, else the JSON reader's text.
template <typename OnKey, typename OnRecord>
std::string read_limits_members(std::string_view text, OnKey on_key, OnRecord on_record) {
  const RecordDef<ZelLimits>& def = zel_limits_record_def();
  JsonPull p(text);
  JsonPull::Value root;
  if (!p.value(root)) return p.error();
  if (root.kind != JsonKind::Object) {
    std::string err = invalid_type(PullView(p, root), "a map");
    if (is_container(root.kind) && !p.skip_rest(root.kind, true)) return p.error();
    return err;
  }
  std::string_view key;
  size_t key_end = 0;
  for (bool first = true;; first = false) {
    const int r = p.next_member(first, key, key_end);
    if (r < 0) return p.error();
    if (r == 0) break;
    auto kept = on_key(key);
    JsonPull::Value v;
    if (!p.value(v)) return p.error();
    ZelLimits limits{};
    std::string err = pull_record(p, v, def, limits);
    if (p.failed()) return p.error();
    if (!err.empty()) return err;
    on_record(std::move(kept), limits);
  }
  if (!p.finish()) return p.error();
  return {};
}

}  // namespace

Result<NormalLimitsMap, std::string> parse_zel_limits_map(std::string_view text) {
  NormalLimitsMap out;
  // Its value is checked whether or not the key names an id.
  std::string err = read_limits_members(
      text,
      [](std::string_view key) {
        std::optional<uint32_t> id;
        if (auto parsed = parse_u32(key); parsed.ok()) id = parsed.value();
        return id;
      },
      [&out](std::optional<uint32_t> id, const ZelLimits& limits) {
        if (id) out.insert_or_assign(*id, limits);
      });
  if (!err.empty()) return err;
  return out;
}

Result<KeyedZelLimits, std::string> parse_zel_limits_by_key(std::string_view text) {
  KeyedZelLimits out;
  std::string err = read_limits_members(
      text, [](std::string_view key) { return std::string(key); },
      [&out](std::string key, const ZelLimits& limits) { out.insert_or_assign(std::move(key), limits); });
  if (!err.empty()) return err;
  return out;
}

namespace {

// Longer than the coarsest step of file timestamps on the filesystems the
// file may live on (whole seconds on some; a kernel clock tick on tmpfs,
// ext4 and xfs).
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

Result<NormalLimitsMap, IoError> read_zel_limits_fd(int fd) {
  auto text = read_utf8_fd(fd);
  if (!text.ok()) return std::move(text).error();
  auto parsed = parse_zel_limits_map(text.value());
  if (!parsed.ok()) return IoError::with_code(EINVAL, std::move(parsed).error());
  return std::move(parsed).value();
}

}  // namespace

Result<NormalLimitsMap, IoError> read_zel_limits_map(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  auto read = read_zel_limits_fd(fd);
  ::close(fd);
  return read;
}

NormalLimitsFile::NormalLimitsFile() : path_(paths::host_path(paths::kNormalLimits)), clock_(&real_clock()) {}

// An unchanged stamp means unchanged content, because of how the kernel
// keeps a file's ctime: it sets it to the current time at every change of
// the file's data or inode (write, truncation, rename, chmod, a change of
// mtime), and no program can set it to a value of its own choosing. A
// stamp is kept only when its ctime lies more than kSettledNs before the
// moment its reading began, so any later change of that file falls in a
// later timestamp step and gives a greater ctime. Another file put in its
// place with the same device and inode number can only have been created
// after the read file was gone, so after the reading began: its ctime is
// greater too. Size and mtime are compared as well, at no cost. A wall
// clock stepped back behind the last reading drops the kept map.
SharedNormalLimits NormalLimitsFile::load_normal_limits() {
  const int64_t started =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->system_now().time_since_epoch()).count();
  if (stamp_ && started >= read_started_) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && stamp_of(st) == *stamp_) return parsed_;
  }
  stamp_.reset();
  parsed_.reset();

  ++reads_;
  struct stat after {};
  bool stamped = false;
  auto read = [&]() -> Result<NormalLimitsMap, IoError> {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError::from_errno(errno);
    auto got = read_zel_limits_fd(fd);
    // Taken after the reading: a write during it leaves a recent ctime.
    stamped = ::fstat(fd, &after) == 0;
    ::close(fd);
    return got;
  }();
  if (read.ok()) {
    auto map = std::make_shared<const NormalLimitsMap>(std::move(read).value());
    if (stamped && ns_of(after.st_ctim) < started - kSettledNs) {
      stamp_ = stamp_of(after);
      read_started_ = started;
      parsed_ = map;
    }
    return map;
  }
  if (read.error().code() == ENOENT) {
    log_warn(kBursterCommonLogTarget,
             "Normal limits not available yet (file " + path_.string() + " missing): " + read.error().display());
  } else {
    log_error(kBursterCommonLogTarget, "Failed to get normal limits: " + read.error().display());
  }
  return std::make_shared<const NormalLimitsMap>();
}

}  // namespace tessorim
