#include "errors.h"

namespace py = pybind11;

namespace pindrel::python {

namespace {

PyObject* error_type = nullptr;
PyObject* corrupt_error_type = nullptr;

// Raises `type(args...)` as built by Py_BuildValue(format, ...).
template <typename... Args>
PyObject* raise(PyObject* type, const char* format, Args... args) {
  PyObject* exc = PyObject_CallFunction(type, format, args...);
  if (exc == nullptr) return nullptr;  // the call's own error stands
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
  return nullptr;
}

}  // namespace

void add_exceptions(py::module_& m) {
  error_type = PyErr_NewExceptionWithDoc(
      "pindrel.Error", "A failure of pindrel's own: the base of CorruptError.", nullptr, nullptr);
  corrupt_error_type = PyErr_NewExceptionWithDoc(
      "pindrel.CorruptError",
      "The file breaks the database format. `offset` is the file offset at fault.", error_type,
      nullptr);
  if (error_type == nullptr || corrupt_error_type == nullptr) throw py::error_already_set();
  m.add_object("Error", error_type);
  m.add_object("CorruptError", corrupt_error_type);
}

PyObject* message_str(const std::string& message) {
  return PyUnicode_DecodeFSDefaultAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
}

PyObject* set_error(const Status& status) {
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
    case ErrorCode::kCorrupt: {
      PyObject* exc = PyObject_CallOneArg(corrupt_error_type, message);
      if (exc == nullptr) break;
      PyObject* offset = PyLong_FromUnsignedLongLong(status.offset());
      if (offset != nullptr && PyObject_SetAttrString(exc, "offset", offset) == 0)
        PyErr_SetObject(corrupt_error_type, exc);
      Py_XDECREF(offset);
      Py_DECREF(exc);
      break;
    }
    case ErrorCode::kNoMemory:
      PyErr_SetObject(PyExc_MemoryError, message);
      break;
    case ErrorCode::kInvalidUse:
      PyErr_SetObject(PyExc_ValueError, message);
      break;
    case ErrorCode::kOk:
    case ErrorCode::kNotFound:
    case ErrorCode::kTooLarge:
      PyErr_SetObject(error_type, message);
      break;
  }
  Py_DECREF(message);
  return nullptr;
}

void throw_error(const Status& status) {
  set_error(status);
  throw py::error_already_set();
}

PyObject* set_closed_error(const char* what) {
  PyErr_Format(PyExc_ValueError, "the %s is closed", what);
  return nullptr;
}

}  // namespace pindrel::python
