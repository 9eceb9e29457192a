#pragma once
// Errors are values: a short user-facing text without a final full stop.
// A wrapped cause is written after a prefix as "prefix: cause".

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zelmo {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // code: what callers branch on, from the producing module's own enum
  // (0: none); the text is for people.
  Error(std::string message, int code)
      : message_(std::move(message)), code_(code) {}

  // "prefix: cause" — the cause's text follows the prefix and a colon; the
  // cause's code stays.
  static Error Wrap(std::string_view prefix, const Error& cause) {
    return Error(std::string(prefix) + ": " + cause.message(), cause.code_);
  }

  const std::string& message() const { return message_; }
  int code() const { return code_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  int code_ = 0;
};

// The outcome of an operation that yields nothing on success.
class [[nodiscard]] Status {
 public:
  Status() = default;                        // success
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit on purpose
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Empty text on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return error_ ? error_->message() : kEmpty;
  }
  // Only on failure.
  const Error& error() const {
    assert(error_.has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  // Only on failure.
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace zelmo
