#include "bytes_arg.h"

#include "value.h"

namespace pindrel::python {

int direct_view(PyObject* obj, std::string_view* view) {
  if (PyBytes_CheckExact(obj)) {
    *view = std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
    return 1;
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    // Cached in the str: no copy, and it lives as long as the str.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) return -1;
    *view = std::string_view(utf8, static_cast<size_t>(size));
    return 1;
  }
  if (value_check(obj)) {
    *view = value_view(obj);
    return 1;
  }
  return 0;
}

bool BytesArg::set(PyObject* obj, const char* what) {
  if (int direct = direct_view(obj, &view_); direct != 0) return direct == 1;
  if (PyObject_CheckBuffer(obj)) {
    if (PyObject_GetBuffer(obj, &buffer_, PyBUF_SIMPLE) == 0) {
      view_ =
          std::string_view(static_cast<const char*>(buffer_.buf), static_cast<size_t>(buffer_.len));
      return true;
    }
    // A strided view has no one run of bytes to take: BufferError, as
    // hashlib, zlib and file writes raise, saying which argument it was.
    if (PyErr_ExceptionMatches(PyExc_BufferError)) {
      PyObject *type, *reason, *traceback;
      PyErr_Fetch(&type, &reason, &traceback);
      PyErr_NormalizeException(&type, &reason, &traceback);
      PyErr_Format(PyExc_BufferError, "%s must be a C-contiguous buffer: %S", what, reason);
      Py_XDECREF(type);
      Py_XDECREF(reason);
      Py_XDECREF(traceback);
    }
    if (!PyErr_Occurred())  // an exporter that failed without saying why
      PyErr_Format(PyExc_BufferError, "%s: %.200s gave no buffer", what, Py_TYPE(obj)->tp_name);
    return false;  // or what the exporter raised
  }
  PyErr_Format(PyExc_TypeError, "%s must be bytes-like or str, not %.200s", what,
               Py_TYPE(obj)->tp_name);
  return false;
}

bool path_arg(PyObject* obj, std::string* path) {
  PyObject* bytes = nullptr;
  if (!PyUnicode_FSConverter(obj, &bytes)) return false;
  path->assign(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return true;
}

}  // namespace pindrel::python
