// The result of an asynchronous operation handed to its completion: a value or
// the error it failed with.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace plat {

template <typename T>
class Outcome {
 public:
  static Outcome success(T value) {
    Outcome o;
    o.value_ = std::move(value);
    return o;
  }
  static Outcome failure(std::exception_ptr error) {
    Outcome o;
    o.error_ = error ? error : std::make_exception_ptr(std::runtime_error("unknown error"));
    return o;
  }
  template <typename E>
  static Outcome failure(E error) {
    return failure(std::make_exception_ptr(std::move(error)));
  }
  // The outcome of running `fn` (its value, or what it threw).
  template <typename F>
  static Outcome of(F&& fn) {
    try {
      return success(fn());
    } catch (...) {
      return failure(std::current_exception());
    }
  }

  bool ok() const { return value_.has_value(); }
  const T& value() const& { return *value_; }
  T& value() & { return *value_; }
  std::exception_ptr error() const { return error_; }
  // The value, or rethrows the error.
  T get() && {
    if (!value_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  // The error's description ("" for a success).
  std::string message() const {
    if (!error_) return {};
    try {
      std::rethrow_exception(error_);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown error";
    }
  }

 private:
  Outcome() = default;
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace plat
