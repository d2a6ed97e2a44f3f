// Errors as values: every call of the public API that can fail returns a
// Status, or a Result that holds either a value or the Status saying why not.
// Nothing in the library throws, prints or exits.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "pindrel/api.h"

namespace pindrel {

enum class ErrorCode {
  kOk,
  kNotFound,    // no record has the key
  kSystem,      // a system call failed; errno() says which error
  kCorrupt,     // the file breaks the format; offset() says where
  kTooLarge,    // the database would pass 2^32 - 1 bytes
  kNoMemory,    // memory could not be had
  kInvalidUse,  // the object is not in a state to do this (failed or committed before)
};

inline constexpr uint64_t NO_OFFSET = UINT64_MAX;

class PINDREL_API Status {
 public:
  // Success. Neither this nor copying it allocates.
  Status() = default;

  static Status not_found() { return Status(ErrorCode::kNotFound, "key not found"); }
  // "what: <description of err>", e.g. "unable to open a.db: No such file or directory".
  static Status system(const std::string& what, int err) {
    return system(what, err, std::strerror(err));
  }
  // The same with `reason` said in place of the description of err.
  static Status system(const std::string& what, int err, const std::string& reason) {
    Status s(ErrorCode::kSystem, what + ": " + reason);
    s.errno_ = err;
    return s;
  }
  // "corrupt database at offset N: what".
  static Status corrupt(uint64_t offset, const std::string& what) {
    Status s(ErrorCode::kCorrupt,
             "corrupt database at offset " + std::to_string(offset) + ": " + what);
    s.offset_ = offset;
    return s;
  }
  static Status error(ErrorCode code, std::string message) {
    return Status(code, std::move(message));
  }

  // The same failure with "what: " before its message, its code, offset and
  // error number kept, e.g. a shard's fault named by its file; success stays
  // success.
  Status prefixed(const std::string& what) const {
    Status s = *this;
    if (!ok()) s.message_ = what + ": " + message_;
    return s;
  }

  bool ok() const { return code_ == ErrorCode::kOk; }
  bool not_found_error() const { return code_ == ErrorCode::kNotFound; }
  ErrorCode code() const { return code_; }
  // One line, without a trailing line feed; empty on success.
  const std::string& message() const { return message_; }
  // The file offset of a kCorrupt fault, else NO_OFFSET.
  uint64_t offset() const { return offset_; }
  // The system's error number of a kSystem error, else 0.
  int error_number() const { return errno_; }

 private:
  Status(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
  uint64_t offset_ = NO_OFFSET;
  int errno_ = 0;
};

// Either a T or the Status of why there is none. Access the value only when
// ok(); *r and r-> on a failed Result are undefined.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace pindrel
