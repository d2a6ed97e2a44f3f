// pindrel.Database: one database file, open for lookups.
//
// Lookups by key (db[key], key in db, get, get_many, find) bypass pybind11's
// dispatch: they are slots and METH_O / METH_FASTCALL methods set on the type
// before it is readied, which took a third off the time of one db[key]. The
// rest is bound through pybind11.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "bind.h"
#include "bytes_arg.h"
#include "cursors.h"
#include "errors.h"
#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "reader/layout.h"
#include "value.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

// What a pindrel.Database holds.
struct DatabaseState {
  PyObject* owner = nullptr;  // the mapping's owner (value.h); null once closed
  bool bytes_values = false;  // values as bytes copies instead of Values
  uint64_t records = 0;       // as the header counts them
  std::string path;

  DatabaseState() = default;
  DatabaseState(const DatabaseState&) = delete;
  DatabaseState& operator=(const DatabaseState&) = delete;
  ~DatabaseState() { Py_XDECREF(owner); }

  // Raises ValueError once closed.
  const Database& db() const {
    if (owner == nullptr) {
      set_closed_error();
      throw py::error_already_set();
    }
    return owner_database(owner);
  }
};

// The state behind `self`, a pindrel.Database (the type is final, so the
// slots below see no other), when it is open; else nullptr with ValueError
// set. An instance made without open_database has no state.
DatabaseState* open_state(PyObject* self) {
  auto* state = reinterpret_cast<py::detail::instance*>(self)
                    ->get_value_and_holder()
                    .value_ptr<DatabaseState>();
  if (state == nullptr || state->owner == nullptr) {
    set_closed_error();
    return nullptr;
  }
  return state;
}

// Looks `key` up: 1 with *value set to a new reference (unless value is
// null), 0 when no record has the key, -1 with an exception set.
int lookup(PyObject* self, PyObject* key, PyObject** value) {
  DatabaseState* s = open_state(self);
  if (s == nullptr) return -1;
  BytesArg k;
  if (!k.set(key, "key")) return -1;
  Result<std::string_view> got = owner_database(s->owner).get(k.view());
  if (got.ok()) {
    if (value == nullptr) return 1;
    *value = value_or_bytes(s->owner, s->bytes_values, *got);
    return *value != nullptr ? 1 : -1;
  }
  if (got.status().not_found_error()) return 0;
  set_error(got.status());
  return -1;
}

PyObject* db_subscript(PyObject* self, PyObject* key) {
  PyObject* value = nullptr;
  if (lookup(self, key, &value) == 0) PyErr_SetObject(PyExc_KeyError, key);
  return value;
}

int db_contains(PyObject* self, PyObject* key) {
  return lookup(self, key, nullptr);
}

PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* value = nullptr;
  if (lookup(self, args[0], &value) == 0) {
    value = nargs == 2 ? args[1] : Py_None;
    Py_INCREF(value);
  }
  return value;
}

// Keys per release of the GIL: bounds the memory that get_many takes beside
// its result (40 bytes a key) and lets other threads in between batches.
constexpr Py_ssize_t GET_MANY_BATCH = 4096;

// Fills out[from, from + views.size()) with the answers for as many keys of
// the tuple `keys` from `from` on, the lookups running without the GIL.
// Returns false with an exception set.
bool get_batch(PyObject* owner, bool bytes_values, PyObject* keys, Py_ssize_t from,
               std::span<std::string_view> views, std::span<Database::Hit> hits, PyObject* out) {
  std::deque<BytesArg> buffers;  // keys other than bytes, str and Value hold theirs here
  for (size_t i = 0; i < views.size(); ++i) {
    PyObject* key = PyTuple_GET_ITEM(keys, from + static_cast<Py_ssize_t>(i));
    int direct = direct_view(key, &views[i]);
    if (direct < 0) return false;
    if (direct == 0) {
      if (!buffers.emplace_back().set(key, "key")) return false;
      views[i] = buffers.back().view();
    }
  }
  const Database& db = owner_database(owner);
  Status status;
  {
    py::gil_scoped_release unlocked;
    status = db.get_many(views, hits);
  }
  if (!status.ok()) {
    set_error(status);
    return false;
  }
  for (size_t i = 0; i < views.size(); ++i) {
    PyObject* value = Py_None;
    if (hits[i].found) {
      value = value_or_bytes(owner, bytes_values, hits[i].data);
      if (value == nullptr) return false;
    } else {
      Py_INCREF(value);
    }
    PyList_SET_ITEM(out, from + static_cast<Py_ssize_t>(i), value);
  }
  return true;
}

PyObject* db_get_many(PyObject* self, PyObject* iterable) {
  DatabaseState* s = open_state(self);
  if (s == nullptr) return nullptr;
  // Held by this call, so that neither a close() nor a change to a list of
  // keys in another thread can pull a key or the mapping from under the
  // lookups while the GIL is released.
  PyObject* keys = PySequence_Tuple(iterable);
  if (keys == nullptr) return nullptr;
  PyObject* owner = s->owner;
  Py_INCREF(owner);
  const bool bytes_values = s->bytes_values;
  const Py_ssize_t n = PyTuple_GET_SIZE(keys);
  PyObject* out = PyList_New(n);
  try {
    const size_t batch = static_cast<size_t>(std::min(GET_MANY_BATCH, n));
    std::vector<std::string_view> views(batch);
    std::vector<Database::Hit> hits(batch);
    for (Py_ssize_t from = 0; out != nullptr && from < n; from += GET_MANY_BATCH) {
      const size_t count = static_cast<size_t>(std::min(GET_MANY_BATCH, n - from));
      if (!get_batch(owner, bytes_values, keys, from, {views.data(), count}, {hits.data(), count},
                     out))
        Py_CLEAR(out);
    }
  } catch (const std::bad_alloc&) {
    Py_CLEAR(out);
    PyErr_NoMemory();
  }
  Py_DECREF(owner);
  Py_DECREF(keys);
  return out;
}

PyObject* db_find(PyObject* self, PyObject* key) {
  DatabaseState* s = open_state(self);
  if (s == nullptr) return nullptr;
  BytesArg k;
  if (!k.set(key, "key")) return nullptr;
  return key_iterator_new(s->owner, s->bytes_values, k.view());
}

PyMethodDef lookup_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(db_get)), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "The value of the first record with `key`, or `default` when no record has it."},
    {"get_many", db_get_many, METH_O,
     "get_many($self, keys, /)\n--\n\n"
     "A list with, for each key of the iterable `keys` in order, the value of its\n"
     "first record, or None when no record has it. The lookups run without the\n"
     "GIL, batched so that their memory accesses overlap: several times the keys\n"
     "per second of db[key] in a loop."},
    {"find", db_find, METH_O,
     "find($self, key, /)\n--\n\n"
     "An iterator over the values of every record with `key`, in input order;\n"
     "empty when there is none. It keeps the file mapped, like a value."},
    {nullptr, nullptr, 0, nullptr},
};

void add_lookup_slots(PyHeapTypeObject* type) {
  type->as_mapping.mp_subscript = db_subscript;
  type->as_sequence.sq_contains = db_contains;
  type->ht_type.tp_methods = lookup_methods;
}

// The value of `read(db)`, a walk of the whole file, run without the GIL
// while this call holds the mapping; raises its Status when it fails.
template <typename T>
T whole_file(const DatabaseState& s, Result<T> (*read)(const Database&)) {
  const Database& db = s.db();
  py::object held = py::reinterpret_borrow<py::object>(s.owner);
  std::optional<Result<T>> result;
  {
    py::gil_scoped_release unlocked;
    result.emplace(read(db));
  }
  if (!result->ok()) throw_error(result->status());
  return std::move(**result);
}

py::dict stats_dict(const Stats& s) {
  py::list distance;
  for (uint64_t count : s.distance) distance.append(count);
  return py::dict("records"_a = s.records, "key_bytes"_a = s.key_bytes,
                  "data_bytes"_a = s.data_bytes, "file_size"_a = s.file_size,
                  "buckets_used"_a = s.buckets_used, "largest_table"_a = s.largest_table,
                  "largest_bucket"_a = s.largest_bucket, "distance"_a = distance);
}

std::unique_ptr<DatabaseState> open_database(py::handle path_obj, bool load,
                                             const std::string& values) {
  auto state = std::make_unique<DatabaseState>();
  if (values != "view" && values != "bytes")
    throw py::value_error("values must be \"view\" or \"bytes\", not \"" + values + "\"");
  state->bytes_values = values == "bytes";
  if (!path_arg(path_obj.ptr(), &state->path)) throw py::error_already_set();
  std::optional<Result<Database>> opened;
  {
    py::gil_scoped_release unlocked;  // a load reads the whole file
    opened.emplace(Database::open(state->path, {.load = load}));
  }
  if (!opened->ok()) throw_error(opened->status());
  const Layout layout(**opened);
  uint64_t slots = 0;
  for (uint32_t b = 0; b < BUCKETS; ++b) slots += layout.table_slots(b);
  state->records = slots / 2;  // each table has two slots per record
  state->owner = owner_new(std::move(**opened));
  if (state->owner == nullptr) throw py::error_already_set();
  return state;
}

py::object path_str(const DatabaseState& s) {
  return py::reinterpret_steal<py::object>(message_str(s.path));
}

}  // namespace

void bind_database(py::module_& m) {
  py::class_<DatabaseState> cls(
      m, "Database", py::is_final(), py::custom_type_setup(add_lookup_slots),
      "One database file, open for lookups; made by pindrel.open().\n\n"
      "db[key] is the value of the key's first record (KeyError when there is none);\n"
      "key in db, db.get(key, default=None) and db.get_many(keys) look keys up too,\n"
      "and db.find(key) walks all of a key's records. Keys are bytes-like, or str,\n"
      "which stands for its UTF-8 bytes. Values are pindrel.Value views into the file\n"
      "(or bytes, opened with values=\"bytes\"), valid after the database is closed.\n"
      "Usable as a context manager, which closes it; safe to share between threads.");
  cls.def(
         "records",
         [](const DatabaseState& s) {
           s.db();
           PyObject* it = record_iterator_new(s.owner, s.bytes_values);
           if (it == nullptr) throw py::error_already_set();
           return py::reinterpret_steal<py::object>(it);
         },
         "An iterator over every record as (key, value), in input order.\n"
         "It keeps the file mapped, like a value.")
      .def(
          "verify", [](const DatabaseState& s) { return whole_file(s, verify); },
          "Checks every invariant of the file format and returns the number of records;\n"
          "raises CorruptError naming the first fault and its offset.")
      .def(
          "stats", [](const DatabaseState& s) { return stats_dict(whole_file(s, stats)); },
          "Figures of the file, as pindrel-stats prints them, in a dict: records,\n"
          "key_bytes, data_bytes, file_size, buckets_used, largest_table,\n"
          "largest_bucket, and distance: for 0, 1, ..., 9 and 10 or more, how many\n"
          "records lie that many slots after the slot their key's probe starts at.\n"
          "Reads every record; raises CorruptError when one does not parse.")
      .def(
          "__len__",
          [](const DatabaseState& s) {
            s.db();
            return s.records;
          },
          "The number of records (of all keys, duplicates counted), as the file's\n"
          "header gives it: no record is read.")
      .def(
          "close", [](DatabaseState& s) { Py_CLEAR(s.owner); },
          "Closes the database; closing it again does nothing. The file stays mapped\n"
          "while values or iterators from it live.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__", [](DatabaseState& s, py::args) { Py_CLEAR(s.owner); }, "Closes the database.")
      .def("__repr__",
           [](const DatabaseState& s) {
             return py::str("<pindrel.Database {!r}{}>")
                 .format(path_str(s), s.owner == nullptr ? " (closed)" : "");
           })
      .def_property_readonly("path", &path_str, "The file's name, as given to open().")
      .def_property_readonly(
          "closed", [](const DatabaseState& s) { return s.owner == nullptr; },
          "Whether close() was called.");
  // Not iterable by its keys: records() says what it walks.
  cls.attr("__iter__") = py::none();

  m.def("open_database", &open_database, "path"_a, "load"_a = false, "values"_a = "view",
        "Opens one database file: see pindrel.open.");
}

}  // namespace pindrel::python
