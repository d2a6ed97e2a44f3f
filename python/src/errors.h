// Library failures as Python exceptions: every Status that is not ok becomes
// the exception a Python user expects, carrying the library's message.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include "pindrel/status.h"

namespace pindrel::python {

// Creates pindrel.Error and pindrel.CorruptError in `m`.
void add_exceptions(pybind11::module_& m);

// Sets the Python error for `status`, which must not be ok, and returns
// nullptr for a C function to return:
//   kSystem     OSError(errno, message): FileNotFoundError and the rest by errno;
//               errno None when the library has no error number
//   kCorrupt    pindrel.CorruptError(message), its `offset` the fault's
//   kNoMemory   MemoryError(message)
//   kInvalidUse ValueError(message)
//   kNotFound, kTooLarge
//               pindrel.Error(message)
PyObject* set_error(const Status& status);

// The same, thrown for pybind11 to pass on.
[[noreturn]] void throw_error(const Status& status);

// A library message, which names files by their bytes, as a str that
// os.fsencode turns back into those bytes.
PyObject* message_str(const std::string& message);

// ValueError("the WHAT is closed"), "database" or "set", returning nullptr.
PyObject* set_closed_error(const char* what);

}  // namespace pindrel::python
