#include "core/error.hpp"

#include "core/texts/debug_quote.hpp"
#include "core/texts/os_error.hpp"

namespace tessorim {

IoError IoError::from_errno(int code) {
  IoError e;
  e.code_ = code;
  e.os_ = true;
  return e;
}

IoError IoError::custom(std::string text) {
  IoError e;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::with_code(int code, std::string text) {
  IoError e;
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}

std::string IoError::display() const {
  if (os_) return os_error_text(code_);
  return text_;
}

CoreError CoreError::io(IoError err) {
  CoreError e(ErrorKind::Io, err.display());
  e.number_ = static_cast<uint64_t>(static_cast<int64_t>(err.code()));
  e.io_ = std::move(err);
  return e;
}

CoreError CoreError::plugin(std::string plugin_name, std::string message) {
  CoreError e(ErrorKind::Plugin, std::move(message));
  e.plugin_name_ = std::move(plugin_name);
  return e;
}

CoreError CoreError::plugin_timeout(std::string plugin_name, uint64_t timeout_secs) {
  CoreError e(ErrorKind::PluginTimeout, "");
  e.plugin_name_ = std::move(plugin_name);
  e.number_ = timeout_secs;
  return e;
}

CoreError CoreError::db_schema_failure(std::string plugin_name, std::string message) {
  CoreError e(ErrorKind::DbSchemaFailure, std::move(message));
  e.plugin_name_ = std::move(plugin_name);
  return e;
}

CoreError CoreError::unsupported_zel_version(uint32_t version) {
  CoreError e(ErrorKind::UnsupportedZelVersion, "");
  e.number_ = version;
  return e;
}

CoreError CoreError::user_lookup_failed(std::string username, int32_t err) {
  CoreError e(ErrorKind::UserLookupFailed, std::move(username));
  e.number_ = static_cast<uint64_t>(static_cast<int64_t>(err));
  return e;
}

std::string CoreError::display() const {
  switch (kind_) {
    case ErrorKind::Config: return "Configuration error: " + text_;
    case ErrorKind::Database: return "Database error: " + text_;
    case ErrorKind::Io: return "IO error: " + text_;
    case ErrorKind::Parse: return "Parse error: " + text_;
    case ErrorKind::Plugin: return "Plugin error: " + plugin_name_ + ": " + text_;
    case ErrorKind::PluginTimeout:
      return "Plugin timeout: " + plugin_name_ + " exceeded " + std::to_string(number_) + "s";
    case ErrorKind::DbSchemaFailure: return "Plugin " + plugin_name_ + " hit DB schema error: " + text_;
    case ErrorKind::UnsupportedZelVersion:
      return "ZEL version " + std::to_string(static_cast<uint32_t>(number_)) + " not supported";
    case ErrorKind::UserNotFound: return "User not found: " + text_;
    case ErrorKind::UserLookupFailed:
      return "User lookup failed for " + text_ + ": errno " +
             std::to_string(static_cast<int32_t>(static_cast<int64_t>(number_)));
    case ErrorKind::Chart: return "Chart error: " + text_;
    case ErrorKind::Migration: return "Migration error: " + text_;
  }
  return text_;
}

std::string CoreError::debug() const {
  static const char* const kNames[] = {"Config", "Database", "Io", "Parse", "Plugin", "PluginTimeout",
                                       "DbSchemaFailure", "UnsupportedZelVersion", "UserNotFound",
                                       "UserLookupFailed", "Chart", "Migration"};
  const std::string name = kNames[static_cast<int>(kind_)];
  switch (kind_) {
    case ErrorKind::Io:
      if (io_ && io_->code() != 0)
        return name + "(Os { code: " + std::to_string(io_->code()) + ", message: " + quote_debug(text_) + " })";
      return name + "(Custom { message: " + quote_debug(text_) + " })";
    case ErrorKind::Plugin:
    case ErrorKind::DbSchemaFailure:
      return name + " { plugin_name: " + quote_debug(plugin_name_) + ", message: " + quote_debug(text_) + " }";
    case ErrorKind::PluginTimeout:
      return name + " { plugin_name: " + quote_debug(plugin_name_) + ", timeout_secs: " + std::to_string(number_) +
             " }";
    case ErrorKind::UnsupportedZelVersion:
      return name + " { version: " + std::to_string(static_cast<uint32_t>(number_)) + " }";
    case ErrorKind::UserLookupFailed:
      return name + " { username: " + quote_debug(text_) +
             ", errno: " + std::to_string(static_cast<int32_t>(static_cast<int64_t>(number_))) + " }";
    default:
      return name + "(" + quote_debug(text_) + ")";
  }
}

}  // namespace tessorim
