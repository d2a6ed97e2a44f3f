#include "reader.h"

#include <algorithm>
#include <deque>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bytes_arg.h"
#include "cursors.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

// The state behind `self`, an instance of State's class (which is final, so
// the slots below see no other), when it is open; else nullptr with
// ValueError set. An instance made without open() has no state.
template <typename State>
ReaderState* open_state(PyObject* self) {
  State* state =
      reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder().value_ptr<State>();
  if (state == nullptr || state->owner == nullptr) {
    set_closed_error(std::is_same_v<State, SetState> ? "set" : "database");
    return nullptr;
  }
  return state;
}

// A lookup in the database, or in the key's shard of the set: a fault in a
// set names its shard file.
Result<std::string_view> get_in(const Opened& opened, std::string_view key) {
  return opened.set ? opened.set->get(key) : opened.db->get(key);
}

// Looks `key` up: 1 with *value set to a new reference (unless value is
// null), 0 when no record has the key, -1 with an exception set.
template <typename State>
int lookup(PyObject* self, PyObject* key, PyObject** value) {
  if (open_state<State>(self) == nullptr) return -1;
  BytesArg k;
  if (!k.set(key, "key")) return -1;
  // Again: the key's buffer may have run code that closed or reloaded it.
  ReaderState* s = open_state<State>(self);
  if (s == nullptr) return -1;
  Result<std::string_view> got = get_in(owner_opened(s->owner), k.view());
  if (got.ok()) {
    if (value == nullptr) return 1;
    *value = value_or_bytes(s->owner, s->bytes_values, *got);
    return *value != nullptr ? 1 : -1;
  }
  if (got.status().not_found_error()) return 0;
  set_error(got.status(), owner_place(s->owner));
  return -1;
}

template <typename State>
PyObject* reader_subscript(PyObject* self, PyObject* key) {
  PyObject* value = nullptr;
  if (lookup<State>(self, key, &value) == 0) PyErr_SetObject(PyExc_KeyError, key);
  return value;
}

template <typename State>
int reader_contains(PyObject* self, PyObject* key) {
  return lookup<State>(self, key, nullptr);
}

template <typename State>
PyObject* reader_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
    return nullptr;
  }
  PyObject* value = nullptr;
  if (lookup<State>(self, args[0], &value) == 0) {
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
  const Opened opened = owner_opened(owner);
  Status status;
  {
    py::gil_scoped_release unlocked;
    // A set groups the keys by shard, and answers in their order.
    status = opened.set ? opened.set->get_many(views, hits) : opened.db->get_many(views, hits);
  }
  if (!status.ok()) {
    set_error(status, owner_place(owner));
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

template <typename State>
PyObject* reader_get_many(PyObject* self, PyObject* iterable) {
  if (open_state<State>(self) == nullptr) return nullptr;
  // Held by this call, so that neither a close() or a reload() nor a change
  // to a list of keys in another thread can pull a key or the mapping from
  // under the lookups while the GIL is released: every answer of one call
  // comes from one version of a set. The owner is taken once the keys are
  // collected, since iterating them may run code that closes or reloads the
  // object; a close() after that, from a key's buffer or another thread,
  // lets the call finish.
  PyObject* keys = PySequence_Tuple(iterable);
  if (keys == nullptr) return nullptr;
  ReaderState* s = open_state<State>(self);
  if (s == nullptr) {
    Py_DECREF(keys);
    return nullptr;
  }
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

template <typename State>
PyObject* reader_find(PyObject* self, PyObject* key) {
  if (open_state<State>(self) == nullptr) return nullptr;
  BytesArg k;
  if (!k.set(key, "key")) return nullptr;
  ReaderState* s = open_state<State>(self);  // again, as in lookup()
  if (s == nullptr) return nullptr;
  return key_iterator_new(s->owner, s->bytes_values, k.view());
}

template <typename State>
PyMethodDef lookup_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_get<State>)),
     METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\n"
     "The value of the first record with `key`, or `default` when no record has it."},
    {"get_many", reader_get_many<State>, METH_O,
     "get_many($self, keys, /)\n--\n\n"
     "A list with, for each key of the iterable `keys` in order, the value of its\n"
     "first record, or None when no record has it. The lookups run without the\n"
     "GIL, batched so that their memory accesses overlap: several times the keys\n"
     "per second of db[key] in a loop. The keys are collected first; from then on\n"
     "the call reads the file (a set's version) it had then, whatever closes or\n"
     "reloads the object meanwhile."},
    {"find", reader_find<State>, METH_O,
     "find($self, key, /)\n--\n\n"
     "An iterator over the values of every record with `key`, in input order;\n"
     "empty when there is none. It keeps the file mapped, like a value."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

template <typename State>
void add_lookup_slots(PyHeapTypeObject* type) {
  type->as_mapping.mp_subscript = reader_subscript<State>;
  type->as_sequence.sq_contains = reader_contains<State>;
  type->ht_type.tp_methods = lookup_methods<State>;
}

template <typename State>
void add_reader_methods(py::class_<State>& cls, const char* name) {
  cls.def(
         "records",
         [](const State& s) {
           s.opened();
           PyObject* records = record_iterator_new(s.owner, s.bytes_values);
           if (records == nullptr) throw py::error_already_set();
           return py::reinterpret_steal<py::object>(records);
         },
         "An iterator over every record as (key, value), in input order; in a set,\n"
         "shard 0's records, then shard 1's, and so on. It keeps the files mapped,\n"
         "like a value.")
      .def(
          "__len__",
          [](const State& s) {
            s.opened();
            return s.records;
          },
          "The number of records (of all keys, duplicates counted), as the files'\n"
          "tables give it: no record is read.")
      .def(
          "close", [](State& s) { s.close(); },
          "Closes it; closing it again does nothing. The files stay mapped while\n"
          "values or iterators from it live.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__", [](State& s, py::args) { s.close(); }, "Closes it.")
      .def("__repr__",
           [name = std::string(name)](const State& s) {
             return py::str("<pindrel.{} {!r}{}>")
                 .format(name, path_str(s), s.owner == nullptr ? " (closed)" : "");
           })
      .def_property_readonly(
          "path", [](const State& s) { return path_str(s); }, "The path as given to open().")
      .def_property_readonly(
          "closed", [](const State& s) { return s.owner == nullptr; },
          "Whether close() was called.");
  // Not iterable by its keys: records() says what it walks.
  cls.attr("__iter__") = py::none();
}

template void add_lookup_slots<DatabaseState>(PyHeapTypeObject*);
template void add_lookup_slots<SetState>(PyHeapTypeObject*);
template void add_reader_methods<DatabaseState>(py::class_<DatabaseState>&, const char*);
template void add_reader_methods<SetState>(py::class_<SetState>&, const char*);

py::dict stats_dict(const Stats& s) {
  py::list distance;
  for (uint64_t count : s.distance) distance.append(count);
  return py::dict("records"_a = s.records, "key_bytes"_a = s.key_bytes,
                  "data_bytes"_a = s.data_bytes, "file_size"_a = s.file_size,
                  "buckets_used"_a = s.buckets_used, "largest_table"_a = s.largest_table,
                  "largest_bucket"_a = s.largest_bucket, "distance"_a = distance);
}

bool bytes_values_arg(const std::string& values) {
  if (values != "view" && values != "bytes")
    throw py::value_error("values must be \"view\" or \"bytes\", not \"" + values + "\"");
  return values == "bytes";
}

py::object path_str(const ReaderState& s) {
  return py::reinterpret_steal<py::object>(message_str(s.path));
}

}  // namespace pindrel::python
