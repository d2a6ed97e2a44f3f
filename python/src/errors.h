// Library failures as Python exceptions: every Status that is not ok becomes
// the exception a Python user expects, carrying the library's message.
#pragma once

#include <Python.h>

#include <string>

#include <pybind11/pybind11.h>

#include "pindrel/status.h"

namespace pindrel::python {

// Creates pindrel.Error and pindrel.CorruptError in `m`.
void add_exceptions(pybind11::module_& m);

// Where a failure lies, so that a CorruptError names the file at fault, as
// the tools do. A database's faults give offsets but not the file, which
// `database` names; a set's name the file at fault themselves, a path under
// `set_dir` (the set's directory, or a version's).
struct FaultPlace {
  const std::string* database = nullptr;
  const std::string* set_dir = nullptr;
};

// Sets the Python error for `status`, which must not be ok, and returns
// nullptr for a C function to return:
//   kSystem     OSError(errno, message): FileNotFoundError and the rest by errno;
//               errno None when the library has no error number
//   kCorrupt    pindrel.CorruptError(message), its `offset` the fault's (None
//               when the fault has none, as in a manifest) and its `filename`
//               the file at fault (None when `place` does not tell it); a
//               database's message begins with "FILE: "
//   kNoMemory   MemoryError(message)
//   kInvalidUse ValueError(message)
//   kNotFound, kTooLarge
//               pindrel.Error(message)
PyObject* set_error(const Status& status, const FaultPlace& place = {});

// The same, thrown for pybind11 to pass on.
[[noreturn]] void throw_error(const Status& status, const FaultPlace& place = {});

// A library message, which names files by their bytes, as a str that
// os.fsencode turns back into those bytes.
PyObject* message_str(const std::string& message);

// ValueError("the WHAT is closed"), "database" or "set", returning nullptr.
PyObject* set_closed_error(const char* what);

}  // namespace pindrel::python
