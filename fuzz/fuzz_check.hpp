// The promise check every fuzz target uses: a broken promise prints what
// was expected and the value involved, then aborts so libFuzzer keeps the
// input that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace tessorim::fuzz {


// Non-printable bytes of the detail are shown as \xNN so the line can be
// read and copied.
[[noreturn]] inline void broken_promise(const char* what, std::string_view detail) {
  std::fprintf(stderr, "broken promise: %s\n  detail: ", what);
  for (const char c : detail.substr(0, 4096)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      std::fputc(b, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", b);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

// Aborts with `what` when `cond` is false.
inline void check(bool cond, const char* what, std::string_view detail = {}) {
  if (!cond) broken_promise(what, detail);
}

// Every event, at every level, is formatted as the daemon would write it
// and then dropped: the log lines of bad input are exercised without
// flooding the fuzzer's output.
class FormattingSink : public LogSink {
 public:
  void emit(const LogRecord& record) override { (void)format_log_line(record, true); }
};

inline void install_quiet_logger() {
  install_logger(LogFilter(LogLevel::Trace), {std::make_shared<FormattingSink>()});
}

// True when the text ends with " at line L column C" (L, C decimal).
inline bool ends_with_position(std::string_view text) {
  auto digits_back = [&](size_t& end) {
    size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    bool any = start < end;
    end = start;
    return any;
  };
  size_t end = text.size();
  if (!digits_back(end)) return false;
  constexpr std::string_view kColumn = " column ";
  if (end < kColumn.size() || text.substr(end - kColumn.size(), kColumn.size()) != kColumn) return false;
  end -= kColumn.size();
  if (!digits_back(end)) return false;
  constexpr std::string_view kLine = " at line ";
  return end >= kLine.size() && text.substr(end - kLine.size(), kLine.size()) == kLine;
}

// The promise of a reader of replies: a refusal names its position, and
// an accepted value that `write` turns back into text (none: a value that
// text cannot carry unchanged) reads again as the same value; `same` says
// so when the promise breaks.
template <typename Read, typename Write>
void check_reads_back(std::string_view text, Read read, Write write, const char* same) {
  auto first = read(text);
  if (!first.ok()) {
    check(ends_with_position(first.error()), "a refusal names its position", first.error());
    return;
  }
  const std::optional<std::string> written = write(first.value());
  if (!written) return;
  auto again = read(*written);
  check(again.ok(), "a written value reads again", *written);
  check(again.value() == first.value(), same, *written);
}

// Defines the fuzz target of a reply reader: a quiet logger, and each
// input held to check_reads_back with the reader `read`, the writer
// `write` and the broken-promise text `same`.
#define TESSORIM_FUZZ_READS_BACK(read, write, same)                                          \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                                       \
    tessorim::fuzz::install_quiet_logger();                                                  \
    return 0;                                                                                \
  }                                                                                          \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                  \
    tessorim::fuzz::check_reads_back(std::string_view(reinterpret_cast<const char*>(data), size), \
                                     [](std::string_view text) { return read(text); }, write, same); \
    return 0;                                                                                \
  }

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
inline bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}

}  // namespace tessorim::fuzz
