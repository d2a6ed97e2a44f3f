/*
 * Walks stored records for Python through three raw C iterator types, all made from the same
 * templates and differing in the library cursor they wrap. Making an iterator allocates the
 * object, takes a reference to the owner and then places a cursor over the owner's database or set
 * in it; each step advances that cursor and wraps what it finds in values tied to the same owner.
 * add_cursor_types() must run first, since it fills the type pointers that the iterators are
 * allocated from.
 */
#include "cursors.h"

#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "errors.h"
#include "pindrel/database.h"
#include "pindrel/set.h"
#include "value.h"

namespace py = pybind11;

namespace pindrel::python {

namespace {

// Python allocates the memory, so the C++ members are constructed by hand in cursor_new() and
// destroyed by hand in cursor_dealloc().
template <typename Cursor>
struct CursorObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  PyObject* owner;
  bool bytes_values;
  std::string key;  // a KeyCursor's key points here
  // Empty from cursor_new() until the caller emplaces it; deallocation in between is fine, but
  // cursor_next() is not.
  std::optional<Cursor> cursor;
  // A set's KeyCursor names offsets in this shard file, which the owner keeps.
  const std::string* fault_file;
};

PyTypeObject* key_iterator_type = nullptr;
PyTypeObject* record_iterator_type = nullptr;
PyTypeObject* set_record_iterator_type = nullptr;

template <typename Cursor>
CursorObject<Cursor>* cursor_new(PyTypeObject* type, PyObject* owner, bool bytes_values) {
  auto* it = PyObject_New(CursorObject<Cursor>, type);
  if (it == nullptr) return nullptr;
  Py_INCREF(owner);
  it->owner = owner;
  it->bytes_values = bytes_values;
  // PyObject_New fills in only the object header; assigning to these members before constructing
  // them would be undefined.
  new (&it->key) std::string();
  new (&it->cursor) std::optional<Cursor>();
  it->fault_file = nullptr;
  return it;
}

template <typename Cursor>
void cursor_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<CursorObject<Cursor>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  // The cursor goes before the key it points into and before the owner whose mapping it reads.
  it->cursor.~optional();
  it->key.~basic_string();
  Py_DECREF(it->owner);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types hold their type
}

// The next record's value (a KeyCursor) or (key, value) (a RecordCursor);
// nullptr at the end, with CorruptError set when the cursor met a fault.
template <typename Cursor>
PyObject* cursor_next(PyObject* self) {
  auto* it = reinterpret_cast<CursorObject<Cursor>*>(self);
  Cursor& c = *it->cursor;
  if (!c.next()) {
    // A null return with no error set is how tp_iternext reports the end, which Python turns into
    // StopIteration.
    if (c.status().ok()) return nullptr;
    // A set's message has to carry its file's path already, because set_error() puts a name in
    // front only for a database.
    return set_error(it->fault_file ? c.status().prefixed(*it->fault_file) : c.status(),
                     owner_place(it->owner));
  }
  PyObject* data = value_or_bytes(it->owner, it->bytes_values, c.data());
  if constexpr (std::is_same_v<Cursor, KeyCursor>) {
    return data;
  } else {
    if (data == nullptr) return nullptr;
    PyObject* key = value_or_bytes(it->owner, it->bytes_values, c.key());
    if (key == nullptr) {
      Py_DECREF(data);
      return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
      Py_DECREF(key);
      Py_DECREF(data);
      return nullptr;
    }
    // PyTuple_SET_ITEM takes over both references, so neither is released here.
    PyTuple_SET_ITEM(pair, 0, key);
    PyTuple_SET_ITEM(pair, 1, data);
    return pair;
  }
}

template <typename Cursor>
PyTypeObject* make_type(const char* name, const char* doc) {
  // Static in a template: each Cursor has its own slots and spec, filled by the first call, so a
  // second name or doc for the same Cursor would be ignored.
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(cursor_dealloc<Cursor>)},
      {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(cursor_next<Cursor>)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  // Instantiation from Python is barred because such an object would never have passed through
  // cursor_new(), and cursor_next() dereferences its cursor unchecked.
  static PyType_Spec spec = {
      name, sizeof(CursorObject<Cursor>), 0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  if (type == nullptr) throw py::error_already_set();
  return type;
}

}  // namespace

void add_cursor_types(py::module_& m) {
  key_iterator_type = make_type<KeyCursor>("pindrel.KeyIterator",
                                           "The values of one key's records, in input order.");
  record_iterator_type = make_type<RecordCursor>("pindrel.RecordIterator",
                                                 "Every record as (key, value), in input order.");
  set_record_iterator_type = make_type<SetRecordCursor>(
      "pindrel.SetRecordIterator",
      "Every record of a set as (key, value): shard 0's in input order, then shard 1's, ...");
  m.add_object("KeyIterator", reinterpret_cast<PyObject*>(key_iterator_type));
  m.add_object("RecordIterator", reinterpret_cast<PyObject*>(record_iterator_type));
  m.add_object("SetRecordIterator", reinterpret_cast<PyObject*>(set_record_iterator_type));
}

PyObject* key_iterator_new(PyObject* owner, bool bytes_values, std::string_view key) {
  auto* it = cursor_new<KeyCursor>(key_iterator_type, owner, bytes_values);
  if (it == nullptr) return nullptr;
  try {
    // Copied before find(), which must see the iterator's own key and not the caller's, whose
    // buffer ends with the call. The object never moves, so even a short string stored inside it
    // stays put.
    it->key = key;
  } catch (const std::bad_alloc&) {
    Py_DECREF(it);
    return PyErr_NoMemory();
  }
  const Opened opened = owner_opened(owner);
  if (opened.set) {
    it->cursor.emplace(opened.set->find(it->key));
    it->fault_file = &opened.set->shard_path(opened.set->shard_of(it->key));
  } else {
    it->cursor.emplace(opened.db->find(it->key));
  }
  return reinterpret_cast<PyObject*>(it);
}

PyObject* record_iterator_new(PyObject* owner, bool bytes_values) {
  const Opened opened = owner_opened(owner);
  if (opened.set) {
    auto* it = cursor_new<SetRecordCursor>(set_record_iterator_type, owner, bytes_values);
    // fault_file stays null here, so this cursor's faults are passed on without a path put in
    // front.
    if (it != nullptr) it->cursor.emplace(opened.set->records());
    return reinterpret_cast<PyObject*>(it);
  }
  auto* it = cursor_new<RecordCursor>(record_iterator_type, owner, bytes_values);
  if (it != nullptr) it->cursor.emplace(opened.db->records());
  return reinterpret_cast<PyObject*>(it);
}

}  // namespace pindrel::python
