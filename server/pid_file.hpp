// The daemon's PID file: the decimal process id and "\n", kept open under
// an exclusive lock for as long as the daemon lives, so a second daemon
// (detached or in the foreground) refuses to start over a running one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"

namespace tessorim {

// The step of taking the PID file that failed.
enum class PidFileStep { PathHasNul, Open, NotRegular, Lock, Truncate, Write, ShortWrite };

struct PidFileError {
  PidFileStep step;
  int code = 0;  // errno, 0 where there is none
};

// Resolves the `pidfile` option: the default path is a fixed host path,
// any other path is used as given, a relative one taken from the working
// directory of the call.
std::filesystem::path resolve_pid_file_path(const std::string& option);

class PidFile {
 public:
  PidFile() = default;
  PidFile(PidFile&& other) noexcept = default;
  PidFile& operator=(PidFile&& other) noexcept = default;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Opens the file write-only (created 0644 when missing, never following a
  // symbolic link, close-on-exec), refuses anything but a regular file and
  // takes a non-blocking exclusive flock. Nothing is truncated yet, so a
  // refused start leaves the running daemon's file as it was.
  static Result<PidFile, PidFileError> open_locked(const std::filesystem::path& path);

  // Truncates the file and writes "<pid>\n" in one write.
  Result<void, PidFileError> write_pid(pid_t pid);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Drops the lock and the descriptor without touching the file.
  void close();

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace tessorim
