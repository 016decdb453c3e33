/*
 * Makes a random password for the status account and stores its hashed line in LiteSpeed's
 * password file. The password from generate_status_password goes through status_password_line,
 * whose digest and Base64 text become the line that write_status_htpasswd merges into the file.
 * That merge reads the whole file, rebuilds it in memory and replaces it in one step, keeping
 * other accounts' lines. Problems found in the file itself mark the credentials unusable, while
 * failures to hash or write are only logged.
 */
#include "plugins/snapshots/litespeed_account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/log.hpp"
#include "core/text_file.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/snapshots/openssl_library.hpp"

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
    // End of file counts as failure too, so the caller never builds a password from a partly
    // filled buffer.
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
  // Mode and owner come from the fstat on the descriptor the old text was read from, so they
  // describe that same file.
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
  // A byte of 200 gives index 200 % 72 = 56, which is the character '4'.
  for (unsigned char b : bytes) credentials.password += kStatusPasswordAlphabet[b % kStatusPasswordAlphabet.size()];
  return credentials;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    // Short groups are padded with zero bits on the right. The single byte "M" (0x4D) gives group
    // 0x4D0000, whose first two sextets are 19 and 16; with n = 1 only those two are printed and
    // the rest become '=', giving "TQ==".
    for (size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0U);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

Result<std::string> status_password_line(const StatusCredentials& credentials) {
  auto openssl = load_openssl();
  if (!openssl.ok()) return CoreError::config(std::move(openssl).error());
  unsigned char digest[SHA_DIGEST_LENGTH];
  openssl.value()->SHA1(reinterpret_cast<const unsigned char*>(credentials.password.data()),
                        credentials.password.size(), digest);
  // The digest may hold zero bytes, so its length is passed explicitly. Its 20 bytes become 28
  // characters, the last one '='.
  return credentials.user + ":{SHA}" +
         base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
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
    // O_NONBLOCK keeps a named pipe at this path from blocking the open; the regular-file test
    // below then refuses it. Checking the open descriptor rather than the path ties the test to
    // the file that is read.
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

  // A failure from here on leaves `unusable` as it was, since that flag speaks only of what was
  // found in the file.
  auto made = status_password_line(credentials);
  if (!made.ok()) {
    log_warn(kTarget, "Failed to write htpasswd: " + made.error().display());
    return;
  }
  const std::string line = std::move(made).value();
  // The colon keeps longer names apart: a line for "tessorim-admin2" does not match.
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
    // Each line is ended here, including a last one that had no newline, so an appended account
    // line starts on a line of its own. Lines that ended in CRLF come out with a bare newline.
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
