// Test helper: the stand-in SMTP server (testing/smtp/smtp-peer) on a free
// loopback port, the messages it stored, and their reading by
// testing/smtp/read-mail (Python's email package, not our code).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace tessorim::testing {

inline std::filesystem::path testing_dir() {
  const char* build = std::getenv("TESSORIM_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ".") / "testing";
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One message as the peer stored it.
struct StoredMail {
  nlohmann::json envelope;  // {"helo", "mail_from", "rcpt_tos"}
  std::string bytes;
  std::filesystem::path file;
};

class SmtpPeer {
 public:
  // mode: "store", "stalling", "refusing" or "stops-reading".
  explicit SmtpPeer(const std::string& mode = "store") {
    dir_ = std::filesystem::temp_directory_path() /
           ("tessorim-smtp-peer-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    const std::string script = (testing_dir() / "smtp" / "smtp-peer").string();
    const std::string store = (dir_ / "mail").string();
    const std::string port_file = (dir_ / "port").string();
    std::vector<std::string> args{script, "--dir", store, "--port-file", port_file, "--mode", mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Start-up of the Python server, not a time-out under test.
    for (int i = 0; i < 500 && pid_ > 0 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) port_ = 0;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;
  ~SmtpPeer() {
    stop();
    std::filesystem::remove_all(dir_);
  }

  bool running() const { return port_ != 0; }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // Whether a client got as far as sending a message (stops-reading mode).
  bool data_reached() const { return std::filesystem::exists(dir_ / "mail" / "data-reached"); }

  // Every message stored so far, in arrival order.
  std::vector<StoredMail> messages() const {
    std::vector<StoredMail> out;
    for (int n = 1;; ++n) {
      const auto base = dir_ / "mail" / std::to_string(n);
      if (!std::filesystem::exists(base.string() + ".json")) break;
      out.push_back(StoredMail{nlohmann::json::parse(slurp(base.string() + ".json")), slurp(base.string() + ".eml"),
                               base.string() + ".eml"});
    }
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// read-mail's JSON for a stored message file.
inline nlohmann::json read_mail(const std::filesystem::path& file) {
  const std::string cmd = (testing_dir() / "smtp" / "read-mail").string() + " '" + file.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return nlohmann::json::parse(out);
}

// The value of the first header of that name (ASCII case ignored), or "".
inline std::string mail_header(const nlohmann::json& mail, const std::string& name) {
  for (const auto& h : mail.at("headers")) {
    const std::string key = h.at(0);
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return h.at(1);
  }
  return "";
}

}  // namespace tessorim::testing
