// Test helper: points the stand-in libzel's behaviour variables at files of
// a fresh temporary directory and reads back what the library recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tessorim::testing {

class ZelStubEnv {
 public:
  ZelStubEnv() {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("zelstub_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    setenv("ZEL_STUB_SETUP_LOG", (dir_ / "setup.log").c_str(), 1);
    setenv("ZEL_STUB_CALL_LOG", (dir_ / "calls.log").c_str(), 1);
    setenv("ZEL_STUB_DOMAIN_MAP", ZEL_TEST_FIXTURES "/domain_map", 1);
    unsetenv("ZEL_STUB_CODES");
    unsetenv("ZEL_STUB_INIT_NULL");
    unsetenv("ZEL_STUB_SETUP_DELAY_US");
  }
  ~ZelStubEnv() {
    for (const char* v : {"ZEL_STUB_SETUP_LOG", "ZEL_STUB_CALL_LOG", "ZEL_STUB_DOMAIN_MAP", "ZEL_STUB_CODES",
                          "ZEL_STUB_INIT_NULL", "ZEL_STUB_SETUP_DELAY_US"})
      unsetenv(v);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The lines the library appended: one per zel_setup call, or one per call.
  std::vector<std::string> setup_lines() const { return lines(dir_ / "setup.log"); }
  std::vector<std::string> call_lines() const { return lines(dir_ / "calls.log"); }
  size_t count_calls(const std::string& line) const {
    size_t n = 0;
    for (const auto& l : call_lines()) n += l == line;
    return n;
  }

 private:
  static std::vector<std::string> lines(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::filesystem::path dir_;
};

}  // namespace tessorim::testing
