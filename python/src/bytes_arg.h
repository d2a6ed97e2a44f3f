// Keys and data as the module takes them: any bytes-like object (bytes,
// bytearray, memoryview, pindrel.Value, or another C-contiguous buffer) by its
// bytes, and a str by its UTF-8 encoding, as the standard library's dbm
// modules store one. A strided buffer is refused, as hashlib and zlib refuse
// one, rather than copied behind the caller's back.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace pindrel::python {

// The bytes of `obj` when it is bytes, a str or a Value, which hold their
// bytes for as long as they live: 1 with *view set; 0 for any other type,
// with no error set; -1 with the encoder's error set.
int direct_view(PyObject* obj, std::string_view* view);

// The bytes of one argument, valid while this object lives: it holds the
// argument's buffer, so that a bytearray cannot be resized under a lookup
// that runs without the GIL. The argument itself must outlive this object.
class BytesArg {
 public:
  BytesArg() = default;
  BytesArg(const BytesArg&) = delete;
  BytesArg& operator=(const BytesArg&) = delete;
  ~BytesArg() {
    if (buffer_.obj != nullptr) PyBuffer_Release(&buffer_);
  }

  // Takes `obj`'s bytes. Returns false, with TypeError ("WHAT must be
  // bytes-like or str, not T"), the encoder's UnicodeEncodeError, BufferError
  // ("WHAT must be a C-contiguous buffer: REASON") for a buffer that is not
  // one run of bytes, or what the buffer's exporter raised, when it has none.
  bool set(PyObject* obj, const char* what);
  std::string_view view() const { return view_; }

 private:
  std::string_view view_;
  Py_buffer buffer_{};
};

// A file name from a str, bytes or os.PathLike, as os.fsencode gives its
// bytes. Returns false with TypeError or UnicodeEncodeError set.
bool path_arg(PyObject* obj, std::string* path);

}  // namespace pindrel::python
