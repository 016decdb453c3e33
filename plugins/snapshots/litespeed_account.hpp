// The daemon's own LiteSpeed WebAdmin status account: a random password
// kept in memory only, and its "{SHA}" line in LiteSpeed's status password
// file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"

namespace tessorim {

// The account and the web-server state the snapshot saver keeps with it.
struct StatusCredentials {
  std::string user = "tessorim-admin";
  std::string password;
  bool present = false;
  bool changed = false;
  // Set when the password file cannot be read (or is a symbolic link) or
  // holds a web page's error text; never cleared.
  bool unusable = false;
  LitespeedMode mode = LitespeedMode::Auto;
};

// The 72 characters a password is made of, in index order.
inline constexpr std::string_view kStatusPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()";
inline constexpr size_t kStatusPasswordLength = 16;

// New credentials with a password of 16 bytes of /dev/urandom, each taken
// modulo 72 into the alphabet. Fails with "failed to read /dev/urandom".
Result<StatusCredentials, std::string> generate_status_password();

// "tessorim-admin:{SHA}" and the Base64 of the password's SHA-1 digest;
// a configuration error with the loader's text when OpenSSL cannot be
// loaded.
Result<std::string> status_password_line(const StatusCredentials& credentials);

// Standard Base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);

// Puts the account's line into the password file (the host's fixed path
// unless `file` is given): the old lines of the account replaced, or the
// line appended. The file is opened without following a link and replaced
// by a temporary file in its folder with its owner and mode. Never fails;
// an unreadable file, a link or a file holding "<br />" or
// "<b>Warning</b>" sets `unusable` and is left alone.
void write_status_htpasswd(StatusCredentials& credentials, const std::filesystem::path& file = {});

}  // namespace tessorim
