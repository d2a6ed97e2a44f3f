/*
 * Turns a WriteError into words and a Status by way of one constant table. A row's `system` flag
 * steers both ends: it decides whether errno is captured when the failure arises, and whether the
 * reason later comes from that number or from the row. write_status joins the subject text and the
 * reason.
 */
#include "writer/failure.h"

#include <cerrno>
#include <cstring>

#include "io/files.h"

namespace pindrel {

namespace {

using enum FailureSubject;

// Indexed by WriteFailure.
const FailureText TEXTS[] = {
    {"no failure", kNone, false, false, nullptr},
    {"unable to use temporary file", kTemp, false, true, "it is the database file itself"},
    {"unable to open temporary file", kTemp, true, false, nullptr},
    {"unable to lock temporary file", kTemp, true, false, nullptr},
    {"out of memory", kNone, false, false, nullptr},
    {"unable to write", kTemp, true, false, nullptr},
    {"database too large", kNone, false, false, nullptr},
    {"unable to fsync", kTemp, true, false, nullptr},
    {"unable to close", kTemp, true, false, nullptr},
    {"unable to rename", kRename, true, false, nullptr},
    {"unable to fsync", kDirectory, true, false, nullptr},
};
// Catches a missing or extra row (kSyncDir is 10, so 11 rows), but not two rows swapped: keep them
// in the enum's order.
static_assert(sizeof TEXTS / sizeof TEXTS[0] == static_cast<size_t>(WriteFailure::kSyncDir) + 1);

}  // namespace

WriteError write_error(WriteFailure what) {
  // The table lookup makes no system call, so errno is still the failing call's.
  return WriteError{what, failure_text(what).system ? errno : 0};
}

const FailureText& failure_text(WriteFailure failure) {
  return TEXTS[static_cast<size_t>(failure)];
}

std::string failure_what(const WriteError& error, const std::string& fn,
                         const std::string& fntemp) {
  const FailureText& t = failure_text(error.failure);
  std::string what = t.text;
  switch (t.subject) {
    case FailureSubject::kTemp:
      what += " " + fntemp;
      break;
    case FailureSubject::kRename:
      what += " " + fntemp + " to " + fn;
      break;
    case FailureSubject::kDirectory:
      what += " the directory of " + fn;
      // A bare name such as "a.db" gets no parenthesis.
      if (fn.find('/') != std::string::npos) what += " (" + fs_parent(fn) + ")";
      break;
    case FailureSubject::kNone:
      break;
  }
  return what;
}

const char* failure_reason(const WriteError& error) {
  const FailureText& t = failure_text(error.failure);
  if (!t.system) return t.reason;
  // Only these two numbers mean the lock is held elsewhere; another locking error gets its own
  // description.
  if (error.failure == WriteFailure::kLocked && (error.err == EWOULDBLOCK || error.err == EAGAIN))
    return "another build is using it";
  // A later strerror call may overwrite this text, so copy it promptly.
  return std::strerror(error.err);
}

Status write_status(const WriteError& error, const std::string& fn, const std::string& fntemp) {
  const FailureText& t = failure_text(error.failure);
  std::string what = failure_what(error, fn, fntemp);
  if (t.system) return Status::system(what, error.err, failure_reason(error));
  if (const char* reason = failure_reason(error)) what += std::string(": ") + reason;
  // Only failures without a system error get here; kSameFile takes the default.
  switch (error.failure) {
    case WriteFailure::kNoMemory:
      return Status::error(ErrorCode::kNoMemory, what);
    case WriteFailure::kTooLarge:
      return Status::error(ErrorCode::kTooLarge, what);
    default:
      return Status::error(ErrorCode::kInvalidUse, what);
  }
}

}  // namespace pindrel
