#include "core/bursting/normal_limits.hpp"

#include <cerrno>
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

Result<NormalLimitsMap, std::string> parse_zel_limits_map(std::string_view text) {
  const RecordDef<ZelLimits>& def = zel_limits_record_def();
  JsonPull p(text);
  JsonPull::Value root;
  if (!p.value(root)) return p.error();
  if (root.kind != JsonKind::Object) {
    std::string err = invalid_type(PullView(p, root), "a map");
    if (is_container(root.kind) && !p.skip_rest(root.kind, true)) return p.error();
    return err;
  }
  NormalLimitsMap out;
  std::string_view key;
  size_t key_end = 0;
  for (bool first = true;; first = false) {
    const int r = p.next_member(first, key, key_end);
    if (r < 0) return p.error();
    if (r == 0) break;
    // The key is looked at before the value is read (its text is only
    // valid until then); its value is checked whether or not it is kept.
    std::optional<uint32_t> id;
    if (auto parsed = parse_u32(key); parsed.ok()) id = parsed.value();
    JsonPull::Value v;
    if (!p.value(v)) return p.error();
    ZelLimits limits{};
    std::string err = pull_record(p, v, def, limits);
    if (p.failed()) return p.error();
    if (!err.empty()) return err;
    if (id) out.insert_or_assign(*id, limits);
  }
  if (!p.finish()) return p.error();
  return out;
}

Result<NormalLimitsMap, IoError> read_zel_limits_map(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::move(text).error();
  auto parsed = parse_zel_limits_map(text.value());
  if (!parsed.ok()) return IoError::with_code(EINVAL, std::move(parsed).error());
  return std::move(parsed).value();
}

NormalLimitsFile::NormalLimitsFile() : path_(paths::host_path(paths::kNormalLimits)) {}

NormalLimitsMap NormalLimitsFile::load_normal_limits() {
  auto read = read_zel_limits_map(path_);
  if (read.ok()) return std::move(read).value();
  if (read.error().code() == ENOENT) {
    log_warn(kBursterCommonLogTarget,
             "Normal limits not available yet (file " + path_.string() + " missing): " + read.error().display());
  } else {
    log_error(kBursterCommonLogTarget, "Failed to get normal limits: " + read.error().display());
  }
  return {};
}

}  // namespace tessorim
