#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velk {

// What kind of failure an error is, for callers that act on it; its text is for people.
enum class ErrorKind {
  Failed,       // none of the kinds below
  NotFound,     // no such file, folder, record or route
  Invalid,      // input that does not parse or breaks a rule
  TooLarge,     // beyond a size limit
  Io,           // the system refused a read, write or other call
  Unreachable,  // the other side could not be reached or did not answer in time
};

// The error form every module border uses: a kind, the whole message (context first, cause
// last) and the cause alone, so a caller can put its own context around the cause.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string context, std::string cause)
      : kind_(kind), message_(context.empty() ? cause : context + ": " + cause), cause_(std::move(cause)) {}

  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // Without the context; the whole message where none was given apart.
  [[nodiscard]] const std::string& cause() const { return cause_.empty() ? message_ : cause_; }
  [[nodiscard]] bool is_not_found() const { return kind_ == ErrorKind::NotFound; }

 private:
  ErrorKind kind_ = ErrorKind::Failed;
  std::string message_;
  std::string cause_;
};

template <class E>
struct Failure {
  E error;
};

inline Failure<Error> fail(std::string message) { return {Error(std::move(message))}; }
inline Failure<Error> fail(ErrorKind kind, std::string message) { return {Error(kind, {}, std::move(message))}; }
inline Failure<Error> fail(ErrorKind kind, std::string context, std::string cause) {
  return {Error(kind, std::move(context), std::move(cause))};
}
// Passes an error on as it is, kind and cause kept.
inline Failure<Error> fail(Error error) { return {std::move(error)}; }

// A value or what went wrong. With the usual `Error`, `error()` is its message and `failure()`
// the whole error.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& failure() const { return std::get<1>(state_); }
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return (failure().message());
    } else {
      return (failure());
    }
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failure) : failure_(std::move(failure.error)), ok_(false) {}

  [[nodiscard]] bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  const E& failure() const { return failure_; }
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return (failure_.message());
    } else {
      return (failure_);
    }
  }

 private:
  E failure_ = empty_failure();
  bool ok_ = true;

  static E empty_failure() {
    if constexpr (std::is_same_v<E, Error>) {
      return Error(std::string());
    } else {
      return E{};
    }
  }
};

using Status = Result<void>;

}  // namespace velk
