#include "plugins/snapshots/litespeed_account.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::savers";
// A device, never part of a simulated host.
constexpr const char* kUrandom = "/dev/urandom";

std::string check_file_text() {
  return "Can't change the password. Please, check the file: '" + std::string(paths::kLitespeedStatusPasswords) + "'";
}

bool read_fully(int fd, char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Writes `text` to a new file beside `file` with the old file's owner and
// mode and renames it over the file, so a crash leaves the old file or
// the new one, never a half-written one.
Result<void, std::string> replace_htpasswd(const std::filesystem::path& file, const struct stat& old,
                                           std::string_view text) {
  ReplaceOptions options;
  options.create_mode = 0600;
  options.mode = old.st_mode;
  options.owner = std::pair(old.st_uid, old.st_gid);
  options.sync = true;
  options.unique_prefix = "." + file.filename().string() + ".tessorim-";
  auto written = replace_file(file, text, options);
  if (!written.ok()) return written.error().error.display();
  return {};
}

}  // namespace

Result<StatusCredentials, std::string> generate_status_password() {
  const UniqueFd fd(::open(kUrandom, O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return std::string("failed to read /dev/urandom");
  unsigned char bytes[kStatusPasswordLength];
  if (!read_fully(fd.get(), reinterpret_cast<char*>(bytes), sizeof bytes)) return std::string("failed to read /dev/urandom");
  StatusCredentials credentials;
  for (unsigned char b : bytes) credentials.password += kStatusPasswordAlphabet[b % kStatusPasswordAlphabet.size()];
  return credentials;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string status_password_line(const StatusCredentials& credentials) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(credentials.password.data()), credentials.password.size(), digest);
  return credentials.user + ":{SHA}" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

void write_status_htpasswd(StatusCredentials& credentials, const std::filesystem::path& file_arg) {
  const std::filesystem::path file = file_arg.empty() ? paths::host_path(paths::kLitespeedStatusPasswords) : file_arg;
  const auto refuse = [&](const std::string& error) {
    credentials.unusable = true;
    log_warn(kTarget, check_file_text() + ": " + error);
  };
  // A link is refused: the file is LiteSpeed's own, and following a link
  // would let whoever placed it have us rewrite another file.
  struct stat st {};
  std::string text;
  {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.open()) return refuse(os_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return refuse(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (auto read = read_fd_into(fd.get(), text); !read.ok()) return refuse(read.error().display());
  }
  if (!is_valid_utf8(text)) return refuse(std::string(kInvalidUtf8Stream));
  if (text.find("<br />") != std::string::npos || text.find("<b>Warning</b>") != std::string::npos) {
    credentials.unusable = true;
    log_warn(kTarget, check_file_text());
    return;
  }

  const std::string line = status_password_line(credentials);
  const std::string prefix = credentials.user + ":";
  std::string out;
  bool replaced = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.substr(0, prefix.size()) == prefix) {
      out += line;
      replaced = true;
    } else {
      out.append(l);
    }
    out += '\n';
  }
  if (!replaced) out += line + "\n";

  auto written = replace_htpasswd(file, st, out);
  if (!written.ok()) {
    log_warn(kTarget, "Failed to write htpasswd: " + written.error());
    return;
  }
  log_debug(kTarget, "Password successfully changed.");
}

}  // namespace tessorim
