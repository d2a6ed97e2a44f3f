// What pindrel.Database and pindrel.Set share: the state behind each, the
// lookups by key, and the methods that are the same for both. Each holds the
// owner (value.h) of what it reads, one file or one version of a set; every
// value and iterator it hands out holds that owner too.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "errors.h"
#include "pindrel/set.h"
#include "pindrel/status.h"
#include "pindrel/verify.h"
#include "value.h"

namespace pindrel::python {

struct ReaderState {
  const char* what;           // "database" or "set", as messages name it
  PyObject* owner = nullptr;  // null once closed
  bool bytes_values = false;  // values as bytes copies instead of Values
  uint64_t records = 0;       // as the files' tables count them
  std::string path;

  explicit ReaderState(const char* what) : what(what) {}
  ReaderState(const ReaderState&) = delete;
  ReaderState& operator=(const ReaderState&) = delete;
  ~ReaderState() { Py_XDECREF(owner); }

  // What the owner keeps open; raises ValueError once closed.
  Opened opened() const {
    if (owner == nullptr) {
      set_closed_error(what);
      throw pybind11::error_already_set();
    }
    return owner_opened(owner);
  }
  // Drops the owner (and for a set, the handle); values and iterators keep
  // what they read.
  void close() { Py_CLEAR(owner); }
};

// A pindrel.Database: one file.
struct DatabaseState : ReaderState {
  DatabaseState() : ReaderState("database") {}
};

// A pindrel.Set: the version that `owner` pins, and the handle that moves to
// newer ones.
struct SetState : ReaderState {
  SetState() : ReaderState("set") {}
  std::shared_ptr<Set> handle;  // null once closed
  void close() {
    ReaderState::close();
    handle.reset();
  }
};

// Sets the lookups by key (r[key], key in r, get, get_many and find) on the
// type being made, for py::custom_type_setup. They bypass pybind11's
// dispatch: slots and METH_O / METH_FASTCALL methods set before the type is
// readied took a third off the time of one db[key].
template <typename State>
void add_lookup_slots(PyHeapTypeObject* type);

// Adds what both classes have alike: records(), __len__, close(), the
// context manager, __repr__ ("<pindrel.NAME 'path'>"), path and closed.
template <typename State>
void add_reader_methods(pybind11::class_<State>& cls, const char* name);

// The value of `read()` (a Result), a walk of whole files, run without the
// GIL while this call holds the owner that keeps them open; raises its
// Status when it fails.
template <typename Read>
auto without_gil(const ReaderState& s, Read read) {
  pybind11::object held = pybind11::reinterpret_borrow<pybind11::object>(s.owner);
  std::optional<decltype(read())> result;
  {
    pybind11::gil_scoped_release unlocked;
    result.emplace(read());
  }
  if (!result->ok()) throw_error(result->status(), owner_place(held.ptr()));
  return std::move(**result);
}

// A file's figures as Reader.stats() gives them.
pybind11::dict stats_dict(const Stats& s);

// The values= argument of open(): true for "bytes", false for "view"; else
// raises ValueError.
bool bytes_values_arg(const std::string& values);

// The path as given to open(), as a str.
pybind11::object path_str(const ReaderState& s);

}  // namespace pindrel::python
