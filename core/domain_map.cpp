#include "core/domain_map.hpp"

#include <cstring>

#include "core/log.hpp"
#include "core/zelapi.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 with `invalid_len` set
// to the length of the maximal prefix of a sequence found there (at least 1).
size_t valid_sequence_at(std::string_view s, size_t i, size_t& invalid_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  invalid_len = 1;
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    invalid_len = k + 1;
  }
  return len;
}

}  // namespace

std::string decode_zed_name(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t len = valid_sequence_at(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

std::optional<ZedMapReader> load_zed_map_reader() {
  auto opened = open_zel_library();
  if (!opened.ok()) {
    log_debug(kZelApiLogTarget, "per-domain registry unavailable, cannot dlopen libzel (tried " +
                                    std::string(kZelLibraryNamesTried) + "): " + opened.error());
    return std::nullopt;
  }
  ZedMapReader reader;
  reader.library = std::move(opened.value().library);
  auto open = reader.library.symbol("zed_map_iter_open");
  if (!open.ok()) return std::nullopt;
  auto next = reader.library.symbol("zed_map_iter_next");
  if (!next.ok()) return std::nullopt;
  auto close = reader.library.symbol("zed_map_iter_close");
  if (!close.ok()) return std::nullopt;
  reader.open = reinterpret_cast<ZedMapReader::OpenFn>(open.value());
  reader.next = reinterpret_cast<ZedMapReader::NextFn>(next.value());
  reader.close = reinterpret_cast<ZedMapReader::CloseFn>(close.value());
  log_debug(kZelApiLogTarget, "per-domain registry reader loaded from " + opened.value().name);
  return reader;
}

std::vector<ZedMapEntry> read_zed_map(const ZedMapReader& reader, uint32_t id) {
  std::vector<ZedMapEntry> entries;
  void* iter = reader.open(id);
  if (iter == nullptr) return entries;
  // Set once: the library overwrites them on every successful call.
  const char* name = nullptr;
  uint32_t domain_id = 0;
  while (reader.next(iter, &name, &domain_id) == 0) {
    // Copied at once: the library owns the string only until the next call.
    if (name != nullptr) entries.emplace_back(decode_zed_name(std::string_view(name, std::strlen(name))), domain_id);
  }
  reader.close(iter);
  return entries;
}

}  // namespace tessorim
