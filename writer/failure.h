// What can go wrong while a database file is written, and the one table of
// what each failure is called. The `pindrel` tool prints the text after
// "pindrel: fatal: "; the library's Writer and pindrel-build name the file
// involved as well (failure_what). A failure of the input is the input's to
// tell (input_failure_status, input/input.h).
#pragma once

#include <string>

#include "pindrel/status.h"

namespace pindrel {

enum class WriteFailure {
  kNone,
  kSameFile,  // fn and fntemp name one file
  kOpen,      // fntemp could not be created or truncated
  kLocked,    // another build holds fntemp, or it could not be locked
  kNoMemory,  // a buffer or the index builder's memory could not be had
  kWrite,     // a write or flush of fntemp failed
  kTooLarge,  // the file would pass 2^32 - 1 bytes
  kFsync,     // fntemp could not be forced to stable storage
  kClose,
  kRename,
  kSyncDir,  // the directory of fn could not be forced to stable storage; fn is in place
};

// A failure and the system's error number of the call that failed (errno, as
// read right after that call), or 0 where no system call failed.
struct WriteError {
  WriteFailure failure = WriteFailure::kNone;
  int err = 0;
  bool ok() const { return failure == WriteFailure::kNone; }
};

// The failure `what`, with errno as it is now when `what` is a system
// failure: call it right after the failing call.
WriteError write_error(WriteFailure what);

enum class FailureSubject { kNone, kTemp, kRename, kDirectory };

struct FailureText {
  const char* text;        // e.g. "unable to write"
  FailureSubject subject;  // which file the Writer names after the text
  bool system;             // a system call failed: its description follows the text
  bool callers_fault;      // a usage error rather than a system error
  const char* reason;      // what follows the text when no system call failed, or null
};

// The table entry of `failure`; never null.
const FailureText& failure_text(WriteFailure failure);

// What follows the text after ": ", or null for nothing: for a system
// failure the description of err (or what a refused lock means), else the
// table's reason.
const char* failure_reason(const WriteError& error);

// The text with the file it concerns, for a build of `fn` by way of `fntemp`:
// "unable to write FNTEMP", "unable to rename FNTEMP to FN", "unable to fsync
// the directory of FN (DIR)", or the text alone. The reason is not included.
std::string failure_what(const WriteError& error, const std::string& fn, const std::string& fntemp);

// The failure as the library reports it: failure_what, then the reason, with
// the matching error code.
Status write_status(const WriteError& error, const std::string& fn, const std::string& fntemp);

}  // namespace pindrel
