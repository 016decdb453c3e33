#include "core/bursting/bursting_available.hpp"

#include <sys/stat.h>

#include <string>

#include "core/host_paths.hpp"
#include "core/text_file.hpp"
#include "core/texts/numbers.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

bool names_ubuntu(std::string_view os_release) {
  size_t pos = 0;
  while (pos < os_release.size()) {
    const size_t nl = os_release.find('\n', pos);
    std::string_view line = os_release.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? os_release.size() : nl + 1;
    // Only the ID line counts: ID_LIKE=ubuntu does not make a host Ubuntu.
    if (line.substr(0, 3) != "ID=") continue;
    std::string lower(line);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("ubuntu") != std::string::npos) return true;
  }
  return false;
}

// The first word whose part before its first "." is a number of at least
// 6 is the major release.
bool release_supported(std::string_view redhat_release) {
  for (std::string_view word : split_unicode_whitespace(redhat_release)) {
    auto major = parse_u32(word.substr(0, word.find('.')));
    if (!major.ok() || major.value() < 6) continue;
    return major.value() >= 8;
  }
  return false;
}

}  // namespace

bool bursting_available(std::string_view flag_path) {
  // An os-release that cannot be read does not count against bursting.
  if (auto os = read_utf8_file(paths::host_path(paths::kOsRelease)); os.ok() && names_ubuntu(os.value())) {
    return false;
  }
  struct stat st {};
  if (::stat(paths::host_path(flag_path).c_str(), &st) != 0) return false;
  auto release = read_utf8_file(paths::host_path(paths::kRedhatRelease));
  return release.ok() && release_supported(release.value());
}

}  // namespace tessorim
