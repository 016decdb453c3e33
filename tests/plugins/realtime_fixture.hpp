// Test support for the real-time file savers: a scratch folder that is
// removed afterwards, whole-file reads, and cycle records built by hand.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "core/zel_data.hpp"

namespace tessorim::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-realtime-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file, or none when it cannot be opened.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Installs the tick's account usage records.
inline void set_usages(ZelData& data, ZelUsageMap usages) {
  data.zel_usages_5s = std::make_shared<const ZelUsageMap>(std::move(usages));
}

inline void set_domain_usages(ZelData& data, DomainUsageMap usages) {
  data.domain_usages_5s = std::make_shared<const DomainUsageMap>(std::move(usages));
}

inline void set_registry(ZelData& data, DomainOwnerMap registry) {
  data.domain_owners = std::make_shared<const DomainOwnerMap>(std::move(registry));
}

}  // namespace tessorim::testing
