// The error kinds every program of the system reports, and the small
// result type that fallible operations return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessorim {

// An operating-system I/O error, or an I/O error of our own with a text.
// Its display is the system's text followed by " (os error N)" for the
// former, and the bare text for the latter.
class IoError {
 public:
  IoError() = default;
  static IoError from_errno(int code);
  static IoError custom(std::string text);
  // Same as custom() but remembers an errno for callers that branch on it.
  static IoError with_code(int code, std::string text);

  int code() const { return code_; }  // 0 for a custom error without code
  std::string display() const;

 private:
  int code_ = 0;
  std::string text_;
  bool os_ = false;
};

// The kinds of the shared error type, in tag order.
enum class ErrorKind {
  Config = 0,
  Database,
  Io,
  Parse,
  Plugin,
  PluginTimeout,
  DbSchemaFailure,
  UnsupportedZelVersion,
  UserNotFound,
  UserLookupFailed,
  Chart,
  Migration,
};

class CoreError {
 public:
  static CoreError config(std::string text) { return CoreError(ErrorKind::Config, std::move(text)); }
  static CoreError database(std::string text) { return CoreError(ErrorKind::Database, std::move(text)); }
  static CoreError io(IoError err);
  static CoreError io_errno(int code) { return io(IoError::from_errno(code)); }
  static CoreError parse(std::string text) { return CoreError(ErrorKind::Parse, std::move(text)); }
  static CoreError plugin(std::string plugin_name, std::string message);
  static CoreError plugin_timeout(std::string plugin_name, uint64_t timeout_secs);
  static CoreError db_schema_failure(std::string plugin_name, std::string message);
  static CoreError unsupported_zel_version(uint32_t version);
  static CoreError user_not_found(std::string name) { return CoreError(ErrorKind::UserNotFound, std::move(name)); }
  static CoreError user_lookup_failed(std::string username, int32_t err);
  static CoreError chart(std::string text) { return CoreError(ErrorKind::Chart, std::move(text)); }
  static CoreError migration(std::string text) { return CoreError(ErrorKind::Migration, std::move(text)); }

  ErrorKind kind() const { return kind_; }
  // The free text of the one-text kinds, or the message of Plugin and
  // DbSchemaFailure, or the user name of UserLookupFailed.
  const std::string& text() const { return text_; }
  const std::string& plugin_name() const { return plugin_name_; }
  uint64_t number() const { return number_; }  // timeout_secs, version or errno
  const std::optional<IoError>& io_error() const { return io_; }
  // The underlying cause: the I/O error of Io, nullptr for every other kind.
  const IoError* cause() const { return io_ ? &*io_ : nullptr; }

  // The fixed display text of the kind, for example "Database error: ...".
  std::string display() const;
  // Names the kind and its payload, Kind("text") or Kind { field: value };
  // for debugging only, nothing parses it.
  std::string debug() const;

 private:
  CoreError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ErrorKind kind_;
  std::string text_;
  std::string plugin_name_;
  uint64_t number_ = 0;
  std::optional<IoError> io_;
};

// The burster's per-container state-machine error.
struct InvalidStateError {
  std::string detail;
  std::string display() const { return "InvalidStateError: " + detail; }
};

// A value or an error. Construct from either; test with ok().
template <typename T, typename E = CoreError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  // From a result whose value converts to T (for example a derived record).
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_convertible_v<U, T>>>
  Result(Result<U, E> other)
      : v_(other.ok() ? std::variant<T, E>(std::in_place_index<0>, T(std::move(other).value()))
                      : std::variant<T, E>(std::in_place_index<1>, std::move(other).error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : err_(std::move(error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

using Status = Result<void>;

}  // namespace tessorim
