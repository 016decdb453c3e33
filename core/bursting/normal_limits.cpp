#include "core/bursting/normal_limits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/bursting/bytes_fingerprint.hpp"
#include "core/files.hpp"
#include "core/helper_replies.hpp"
#include "core/host_paths.hpp"
#include "core/json/json_pull.hpp"
#include "core/json/json_record_pull.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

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
  std::vector<NormalLimitsMap::value_type> out;
  // Its value is checked whether or not the key names an id.
  std::string err = read_limits_members(
      text,
      [](std::string_view key) {
        std::optional<uint32_t> id;
        if (auto parsed = parse_u32(key); parsed.ok()) id = parsed.value();
        return id;
      },
      [&out](std::optional<uint32_t> id, const ZelLimits& limits) {
        if (id) out.emplace_back(*id, limits);
      });
  if (!err.empty()) return err;
  return NormalLimitsMap::from_entries(std::move(out));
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

Result<NormalLimitsMap, IoError> parse_limits_text(std::string_view text) {
  auto parsed = parse_zel_limits_map(text);
  if (!parsed.ok()) return IoError::with_code(EINVAL, std::move(parsed).error());
  return std::move(parsed).value();
}

}  // namespace

Result<NormalLimitsMap, IoError> read_zel_limits_map(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::move(text).error();
  return parse_limits_text(text.value());
}

NormalLimitsFile::NormalLimitsFile() : NormalLimitsFile(paths::host_path(paths::kNormalLimits)) {}

NormalLimitsFile::NormalLimitsFile(std::filesystem::path path)
    : path_(std::move(path)), key_(BytesFingerprint::random_key()) {}

Result<void, IoError> NormalLimitsFile::parse(const std::string& text) {
  ++parses_;
  if (!is_valid_utf8(text)) return IoError::custom(std::string(kInvalidUtf8Stream));
  auto map = parse_limits_text(text);
  if (!map.ok()) return std::move(map).error();
  map_ = std::move(map).value();
  BytesFingerprint fingerprint(key_);
  fingerprint.add(text);
  parsed_fingerprint_ = fingerprint.value();
  parsed_size_ = text.size();
  parsed_ = true;
  return {};
}

// The parse is a function of the bytes alone, so bytes equal to those of
// the last good parse keep its map; any others are checked and parsed
// afresh. The file itself is opened and read in full every time, in
// pieces that only pass through its fingerprint: a file that did not
// change is never held in memory. One that did is read again from its
// start, whole, and what that read gives is what is parsed and kept.
Result<void, IoError> NormalLimitsFile::refresh() {
  const UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return IoError::from_errno(errno);
  if (parsed_) {
    constexpr size_t kPiece = 64 * 1024;
    scratch_.resize(kPiece);
    BytesFingerprint fingerprint(key_);
    for (;;) {
      const ssize_t n = ::read(fd.get(), scratch_.data(), kPiece);
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoError::from_errno(errno);
      }
      if (n == 0) break;
      fingerprint.add(std::string_view(scratch_.data(), static_cast<size_t>(n)));
      // Longer than the parsed bytes: new, whatever follows.
      if (fingerprint.size() > parsed_size_) break;
    }
    if (fingerprint.size() == parsed_size_ && fingerprint.value() == parsed_fingerprint_) return {};
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return IoError::from_errno(errno);
  }
  parsed_ = false;
  std::string text;
  auto got = read_fd_into(fd.get(), text);
  if (!got.ok()) return std::move(got).error();
  return parse(text);
}

const NormalLimitsMap& NormalLimitsFile::load_normal_limits() {
  auto done = refresh();
  if (done.ok()) return map_;
  parsed_ = false;
  map_.clear();
  if (done.error().code() == ENOENT) {
    log_warn(kBursterCommonLogTarget,
             "Normal limits not available yet (file " + path_.string() + " missing): " + done.error().display());
  } else {
    log_error(kBursterCommonLogTarget, "Failed to get normal limits: " + done.error().display());
  }
  return map_;
}

}  // namespace tessorim
