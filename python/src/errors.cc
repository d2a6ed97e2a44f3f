/*
 * Turns a failed library status into a pending Python exception, choosing the class by the status
 * code. Corruption takes a longer path that works out the file at fault and attaches it and the
 * offset to the exception before raising it. Raw C callers get a null pointer to return, while
 * pybind11 code gets the same error as a C++ throw. The exception classes are created once at
 * module setup, before anything can fail with them, and all of this needs the GIL.
 */
#include "errors.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

PyObject* error_type = nullptr;
PyObject* corrupt_error_type = nullptr;

// Raises `type(args...)` as built by Py_BuildValue(format, ...).
template <typename... Args>
PyObject* raise(PyObject* type, const char* format, Args... args) {
  PyObject* exc = PyObject_CallFunction(type, format, args...);
  if (exc == nullptr) return nullptr;  // the call's own error stands
  // Raised with the class of the object made, not with `type`: calling OSError with ENOENT gives a
  // FileNotFoundError.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

// The file that a set's fault names: the path in `message` that starts with
// "DIR/", up to the ':' or ' ' after it (no name inside a set has either),
// past the "DIR/CURRENT names VERSION: " that a fault of the live version
// begins with; empty when there is none.
std::string file_named_in(const std::string& message, const std::string& dir) {
  // With dir "db" or "db/" the prefix is "db/", so a sibling such as "db2/x" does not match.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  const std::string live = prefix + "CURRENT names ";
  size_t from = 0;
  if (message.starts_with(live)) {
    const size_t colon = message.find(": ", live.size());
    // In "db/CURRENT names v1: db/v1/x: bad" the search starts after the first ": " and gives
    // "db/v1/x". When no path follows, as in "db/CURRENT names v1: bad", it starts at 0 and gives
    // "db/CURRENT".
    if (colon != std::string::npos && message.find(prefix, colon) != std::string::npos)
      from = colon + 2;
  }
  const size_t at = message.find(prefix, from);
  // An empty dir would make the prefix "/", which matches any slash, so it names no file.
  if (dir.empty() || at == std::string::npos) return "";
  // Searched from past the prefix, so that a space or colon in the directory's own name does not
  // cut the path short.
  const size_t end = message.find_first_of(": ", at + prefix.size());
  return message.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Raises CorruptError for `status`, a kCorrupt one.
void raise_corrupt(const Status& status, const FaultPlace& place) {
  std::string file, text = status.message();
  if (place.database != nullptr) {
    file = *place.database;
    text = file + ": " + text;
  } else if (place.set_dir != nullptr) {
    file = file_named_in(text, *place.set_dir);
  }
  py::object message = py::reinterpret_steal<py::object>(message_str(text));
  // Each early return here leaves the error of the call that failed as the one Python sees.
  if (!message) return;
  py::object exc =
      py::reinterpret_steal<py::object>(PyObject_CallOneArg(corrupt_error_type, message.ptr()));
  if (!exc) return;
  py::object offset = py::reinterpret_steal<py::object>(
      status.offset() == NO_OFFSET ? Py_NewRef(Py_None)
                                   : PyLong_FromUnsignedLongLong(status.offset()));
  py::object filename =
      py::reinterpret_steal<py::object>(file.empty() ? Py_NewRef(Py_None) : message_str(file));
  // Set on the instance, where they hide the None defaults of the class; both must be there before
  // the exception is raised.
  if (!offset || !filename || PyObject_SetAttrString(exc.ptr(), "offset", offset.ptr()) != 0 ||
      PyObject_SetAttrString(exc.ptr(), "filename", filename.ptr()) != 0)
    return;
  PyErr_SetObject(corrupt_error_type, exc.ptr());
}

}  // namespace

void add_exceptions(py::module_& m) {
  error_type = PyErr_NewExceptionWithDoc(
      "pindrel.Error", "A failure of pindrel's own: the base of CorruptError.", nullptr, nullptr);
  // None on the class, for a CorruptError made by hand.
  py::dict defaults("offset"_a = py::none(), "filename"_a = py::none());
  corrupt_error_type = PyErr_NewExceptionWithDoc(
      "pindrel.CorruptError",
      "A file breaks the database format, or a set's manifest disagrees with its files.\n\n"
      "The message names the file at fault first, as the tools print it. `filename`\n"
      "is that file (None when the fault names none) and `offset` the offset in it\n"
      "(None for a fault of a set's manifest, CURRENT or file sizes).",
      error_type, defaults.ptr());
  if (error_type == nullptr || corrupt_error_type == nullptr) throw py::error_already_set();
  // add_object() takes a reference of its own, so the static pointers stay valid even if the
  // module's attribute is deleted.
  m.add_object("Error", error_type);
  m.add_object("CorruptError", corrupt_error_type);
}

PyObject* message_str(const std::string& message) {
  return PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
}

PyObject* set_error(const Status& status, const FaultPlace& place) {
  // Only this branch uses `place`; the other codes raise the library's message unchanged.
  if (status.code() == ErrorCode::kCorrupt) {
    raise_corrupt(status, place);
    return nullptr;
  }
  PyObject* message = message_str(status.message());
  if (message == nullptr) return nullptr;
  switch (status.code()) {
    case ErrorCode::kSystem:
      // OSError(errno, text) becomes the subclass for errno, as open() raises.
      if (status.error_number() != 0)
        raise(PyExc_OSError, "(iO)", status.error_number(), message);
      else
        raise(PyExc_OSError, "(O)", message);
      break;
    case ErrorCode::kCorrupt:  // above
    case ErrorCode::kNoMemory:
      PyErr_SetObject(PyExc_MemoryError, message);
      break;
    case ErrorCode::kInvalidUse:
      PyErr_SetObject(PyExc_ValueError, message);
      break;
    // kOk breaks the caller's contract, yet still sets an error, since a null return without one
    // would make Python raise SystemError.
    case ErrorCode::kOk:
    case ErrorCode::kNotFound:
    case ErrorCode::kTooLarge:
      PyErr_SetObject(error_type, message);
      break;
  }
  // The exception holds its own reference to the message by now.
  Py_DECREF(message);
  return nullptr;
}

void throw_error(const Status& status, const FaultPlace& place) {
  set_error(status, place);
  throw py::error_already_set();
}

PyObject* set_closed_error(const char* what) {
  PyErr_Format(PyExc_ValueError, "the %s is closed", what);
  return nullptr;
}

}  // namespace pindrel::python
