#include "cli/create_db/server_id_change.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "cli/create_db/server_id_store.hpp"
#include "cli/create_db/settings_text.hpp"
#include "cli/create_db/settings_writer.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim::create_db {

namespace {

constexpr std::string_view kTarget = "zel_create_db";
constexpr size_t kMaxAnswerBytes = 256;
constexpr size_t kMaxServerIdBytes = 255;

// The server ID the settings file holds now, read under the lock so that a
// concurrent run's change is seen; the loaded settings when the file
// cannot be read or parsed (the file step then reports its own error).
std::string current_server_id(const ServerIdFiles& files, const Config& loaded) {
  auto text = read_utf8_file(files.settings);
  if (!text.ok()) return loaded.server_id;
  auto parsed = parse_config(text.value());
  return parsed.ok() ? parsed.value().server_id : loaded.server_id;
}

cli::ToolStatus write_settings_server_id(const ServerIdFiles& files, std::string_view new_id) {
  auto text = read_utf8_file(files.settings);
  if (!text.ok())
    return cli::ToolError("Failed to read config file " + files.settings.string(), text.error().display());
  if (auto s = replace_settings_file(files.settings, rewrite_server_id_text(text.value(), new_id)); !s.ok()) return s;
  // A read-only sibling left with the old ID would send every caller who
  // reads it to rows that no longer exist; when it cannot follow, the
  // settings file is put back so both keep the old ID.
  std::error_code ec;
  if (files.readonly.empty() || !std::filesystem::exists(files.readonly, ec)) return {};
  auto sibling = read_utf8_file(files.readonly);
  cli::ToolStatus written =
      sibling.ok() ? replace_settings_file(files.readonly, rewrite_server_id_text(sibling.value(), new_id))
                   : cli::ToolStatus(cli::ToolError("Failed to read config file " + files.readonly.string(),
                                                    sibling.error().display()));
  if (written.ok()) return {};
  if (auto back = replace_settings_file(files.settings, text.value()); !back.ok())
    return std::move(written).error().context("Failed to restore " + files.settings.string() + ": " +
                                              back.error().message());
  return written;
}

// One line of at most 256 bytes, read a byte at a time so nothing beyond
// the line is consumed.
cli::ToolResult<std::string> read_answer(int fd) {
  std::string line;
  while (line.size() < kMaxAnswerBytes) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cli::ToolError(IoError::from_errno(errno).display());
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!is_valid_utf8(line)) return cli::ToolError("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

ServerIdFiles ServerIdFiles::host() {
  return {paths::host_path(paths::kSettingsFile), paths::host_path(paths::kSettingsLock),
          paths::host_path(paths::kSettingsReadonly)};
}

cli::ToolStatus apply_server_id(const DbPool& pool, const ServerIdFiles& files, std::string_view old_id,
                                std::string_view new_id) {
  if (auto s = rewrite_server_id(pool, old_id, new_id); !s.ok())
    return cli::ToolError("Failed to update server ID", s.error());
  auto written = write_settings_server_id(files, new_id);
  if (written.ok()) return {};
  cli::ToolError error = std::move(written).error().context("Failed to write server_id to config file");
  if (auto back = rewrite_server_id(pool, new_id, old_id); !back.ok())
    return std::move(error).context("DB rollback to server_id '" + std::string(old_id) +
                                    "' also failed: " + back.error().display());
  return error;
}

cli::ToolStatus update_server_id_auto(const DbPool& pool, const Config& config, const ServerIdFiles& files,
                                      std::ostream& out) {
  auto lock = SettingsLock::acquire(files.lock);
  if (!lock.ok()) return std::move(lock).error();
  std::string current = current_server_id(files, config);
  if (current != "localhost") {
    log_info(kTarget, "Server ID already set, skipping auto-update", {{"server_id", LogValue(current)}});
    out << current << '\n' << std::flush;
    return {};
  }
  std::string fresh = random_server_id();
  if (auto s = apply_server_id(pool, files, current, fresh); !s.ok()) return s;
  log_info(kTarget, "Server ID updated automatically", {{"old", LogValue(current)}, {"new", LogValue(fresh)}});
  out << fresh << '\n' << std::flush;
  return {};
}

cli::ToolStatus update_server_id_prompt(const DbPool& pool, const Config& config, const ServerIdFiles& files,
                                        int in_fd, std::ostream& out) {
  std::string suggestion = random_server_id();
  out << "Enter new server ID ['" << suggestion << "']: " << std::flush;
  if (!out) return cli::ToolError("failed to write the prompt to standard output");
  auto line = read_answer(in_fd);
  if (!line.ok()) return std::move(line).error();
  // An empty line takes the suggestion; no line at all is no answer.
  if (line.value().empty()) return cli::ToolError("No server ID entered: standard input ended");
  std::string answer(trim_unicode(line.value()));
  if (answer.empty()) answer = suggestion;
  if (answer == "localhost") return cli::ToolError("Server ID cannot be 'localhost'");
  if (answer.size() > kMaxServerIdBytes) return cli::ToolError("Server ID length should be less than 255");

  // The typing is done; the change itself happens under the lock, from
  // the ID the settings file holds at that moment.
  auto lock = SettingsLock::acquire(files.lock);
  if (!lock.ok()) return std::move(lock).error();
  std::string current = current_server_id(files, config);
  if (answer == current) {
    log_info(kTarget, "Server ID is already set to '" + answer + "'");
    return {};
  }
  if (auto s = apply_server_id(pool, files, current, answer); !s.ok()) return s;
  log_info(kTarget, "Server ID updated", {{"old", LogValue(current)}, {"new", LogValue(answer)}});
  return {};
}

}  // namespace tessorim::create_db
