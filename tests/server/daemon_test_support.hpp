// Small helpers of the daemon's tests: a temporary folder, a child process
// with a chosen command line, file modes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tessorim::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessorim-daemon-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A child running `program` with exactly the given argv (argv[0] included).
// The constructor returns once the exec has happened (or failed), so the
// child's /proc command line is already the new one: a close-on-exec pipe
// reaches end of file at the exec, or carries the exec's errno.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, std::vector<std::string> argv) {
    int sync[2] = {-1, -1};
    const bool synced = ::pipe2(sync, O_CLOEXEC) == 0;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (synced) ::close(sync[0]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(program.c_str(), args.data());
      if (synced) {
        const int err = errno;
        (void)!::write(sync[1], &err, sizeof err);
      }
      ::_exit(127);
    }
    if (!synced) return;
    ::close(sync[1]);
    int err = 0;
    ssize_t n = 0;
    do {
      n = ::read(sync[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(sync[0]);
    exec_failed_ = n > 0;
  }
  // The exec did not happen (the child exits 127).
  bool exec_failed() const { return exec_failed_; }
  ~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  bool alive() const { return ::kill(pid_, 0) == 0 && !zombie(); }
  bool zombie() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
  }
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool exec_failed_ = false;
};


// A process that is gone, or a zombie nobody reaped yet.
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t p = stat.rfind(')');
  return p == std::string::npos || (p + 2 < stat.size() && stat[p + 2] == 'Z');
}

// The outcome of one run of the real tessorim-server binary.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string daemon_binary() {
  const char* build = std::getenv("TESSORIM_BUILD_DIR");
#ifdef TESSORIM_TEST_BUILD_DIR
  if (build == nullptr) build = TESSORIM_TEST_BUILD_DIR;
#endif
  return std::string(build ? build : ".") + "/bin/tessorim-server";
}

// Runs the binary to its end with TESSORIM_ROOT set; output via pipes.
// `cwd`, when given, is the working directory it starts in.
inline RunResult run_daemon(const std::filesystem::path& root, std::vector<std::string> args,
                            const std::vector<std::pair<std::string, std::string>>& env = {},
                            const std::filesystem::path& cwd = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::string bin = daemon_binary();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::setenv("TESSORIM_ROOT", root.c_str(), 1);
    ::unsetenv("TESSORIM_LOG");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult r;
  // Read until both pipes close: a detached daemon holds neither.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0 && ::poll(fds, 2, 10000) > 0) {
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      (f.fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace tessorim::testing
