/*
 * Implements two heap types through the CPython C API: an owner that keeps a database or a set
 * version open, and a read-only view of bytes inside it. Each view pairs a raw pointer and length
 * with a counted reference to its owner, so the memory stays mapped until the last view goes.
 * add_value_types must run first, since it fills the two static type pointers that owner_alloc,
 * value_new and value_check read. After that owner_new takes over an opened object, and value_new
 * cuts views from it, also when a view is sliced.
 */
#include "value.h"

#include <new>
#include <optional>
#include <string>
#include <utility>

namespace py = pybind11;

namespace pindrel::python {

namespace {

// PyObject_New runs no C++ constructors, so owner_alloc constructs the three C++ members in place
// and owner_dealloc destroys them by hand. A member added here needs a line in both.
struct OwnerObject {
  PyObject ob_base;                       // what PyObject_HEAD declares
  std::optional<Database> db;             // a database's owner holds it
  std::string path;                       // and its path, as messages name it;
  std::shared_ptr<const SetVersion> set;  // a set version's its pin
};

struct ValueObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  // A strong reference, taken in value_new and dropped in value_dealloc; data points at live
  // memory only because of it.
  PyObject* owner;
  const char* data;
  Py_ssize_t size;
  // -1 can mark "not computed" because CPython reserves it for a failed hash.
  Py_hash_t hash;  // -1 until asked for
};

// Both are null until add_value_types runs. The references from PyType_FromSpec are kept here and
// not given back.
PyTypeObject* owner_type = nullptr;
PyTypeObject* value_type = nullptr;

ValueObject* as_value(PyObject* obj) {
  return reinterpret_cast<ValueObject*>(obj);
}

// Instances of heap types hold a reference to their type.
void owner_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* owner = reinterpret_cast<OwnerObject*>(self);
  // Destroying db unmaps its file, and destroying set drops the pin on the version.
  owner->db.~optional();
  owner->path.~basic_string();
  owner->set.~shared_ptr();
  type->tp_free(self);
  // Last, because tp_free was read through the type and this may be the final reference to it.
  Py_DECREF(type);
}

void value_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // If this was the last reference to the owner, owner_dealloc runs here and the mapping goes, so
  // data must not be read afterwards.
  Py_DECREF(as_value(self)->owner);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* value_bytes(PyObject* self, PyObject* = nullptr) {
  const ValueObject* v = as_value(self);
  return PyBytes_FromStringAndSize(v->data, v->size);
}

PyObject* value_repr(PyObject* self) {
  PyObject* bytes = value_bytes(self);
  if (bytes == nullptr) return nullptr;
  PyObject* repr = PyUnicode_FromFormat("<pindrel.Value %R>", bytes);
  Py_DECREF(bytes);
  return repr;
}

// Equal to bytes(v)'s hash, since a Value equals the bytes it holds.
Py_hash_t value_hash(PyObject* self) {
  ValueObject* v = as_value(self);
  // Hashing a temporary bytes object makes a Value and its equal bytes find the same dict entry.
  // The copy is made once and the result cached; a failure leaves -1, so the next call tries
  // again.
  if (v->hash == -1) {
    PyObject* bytes = value_bytes(self);
    if (bytes == nullptr) return -1;
    v->hash = PyObject_Hash(bytes);
    Py_DECREF(bytes);
  }
  return v->hash;
}

// Compared by bytes with bytes, bytearray, memoryview and other Values.
PyObject* value_richcompare(PyObject* self, PyObject* other, int op) {
  const ValueObject* v = as_value(self);
  std::string_view theirs;
  // Zeroed so that obj stays null unless PyObject_GetBuffer fills it; the release below depends on
  // that.
  Py_buffer buffer{};
  if (value_check(other)) {
    theirs = value_view(other);
  } else if (PyBytes_Check(other) || PyByteArray_Check(other) || PyMemoryView_Check(other)) {
    if (PyObject_GetBuffer(other, &buffer, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();  // a strided memoryview: not comparable as bytes
      Py_RETURN_NOTIMPLEMENTED;
    }
    theirs =
        std::string_view(static_cast<const char*>(buffer.buf), static_cast<size_t>(buffer.len));
  } else {
    // Python then tries the other operand; if that declines too, == gives False and < raises
    // TypeError.
    Py_RETURN_NOTIMPLEMENTED;
  }
  // Bytes compare as unsigned, and a prefix sorts first: b"ab" against b"abc" gives a negative
  // order, so < is True and == is False.
  const int order = std::string_view(v->data, static_cast<size_t>(v->size)).compare(theirs);
  // Only after the comparison, because theirs points into this buffer.
  if (buffer.obj != nullptr) PyBuffer_Release(&buffer);
  Py_RETURN_RICHCOMPARE(order, 0, op);
}

Py_ssize_t value_length(PyObject* self) {
  return as_value(self)->size;
}

// The IndexError past the end is also what stops the iterator built by PySeqIter_New.
PyObject* value_item(PyObject* self, Py_ssize_t i) {
  const ValueObject* v = as_value(self);
  if (i < 0 || i >= v->size) {
    PyErr_SetString(PyExc_IndexError, "index out of range");
    return nullptr;
  }
  // Without the cast a byte of 0xff would come out as -1 where char is signed, not 255.
  return PyLong_FromLong(static_cast<unsigned char>(v->data[i]));
}

// v[i] is an int, as in bytes; v[a:b] another Value over the same bytes;
// a slice with a step, a bytes copy.
PyObject* value_subscript(PyObject* self, PyObject* key) {
  const ValueObject* v = as_value(self);
  if (PyIndex_Check(key)) {
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    // -1 is also a valid index, so only a pending exception tells a failed conversion apart.
    if (i == -1 && PyErr_Occurred()) return nullptr;
    // With a size of 5, v[-2] becomes 3, while v[-6] becomes -1, which value_item rejects.
    return value_item(self, i < 0 ? i + v->size : i);
  }
  if (!PySlice_Check(key)) {
    PyErr_Format(PyExc_TypeError, "pindrel.Value indices must be integers or slices, not %.200s",
                 Py_TYPE(key)->tp_name);
    return nullptr;
  }
  Py_ssize_t start, stop, step;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
  // Clips the bounds and returns the item count: for a size of 10, v[2:100] gets stop 10 and n 8.
  const Py_ssize_t n = PySlice_AdjustIndices(v->size, &start, &stop, step);
  // The slice refers to the owner and not to this Value, so slices of slices form no chain and
  // this Value may be freed first.
  if (step == 1)
    return value_new(v->owner, std::string_view(v->data + start, static_cast<size_t>(n)));
  PyObject* bytes = PyBytes_FromStringAndSize(nullptr, n);
  if (bytes == nullptr) return nullptr;
  char* out = PyBytes_AS_STRING(bytes);
  // For a size of 10, v[8:2:-3] gives start 8 and n 2, so offsets 8 and 5 are copied.
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = v->data[start + i * step];
  return bytes;
}

int value_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const ValueObject* v = as_value(self);
  // The 1 marks the buffer read-only, so a request for a writable one fails and the const_cast
  // lets no write through. The filled view holds a reference to self, which keeps the owner alive
  // under a memoryview.
  return PyBuffer_FillInfo(view, self, const_cast<char*>(v->data), v->size, 1, flags);
}

PyObject* value_decode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"encoding", "errors", nullptr};
  const char* encoding = "utf-8";
  const char* errors = "strict";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|ss:decode", const_cast<char**>(keywords),
                                   &encoding, &errors))
    return nullptr;
  const ValueObject* v = as_value(self);
  return PyUnicode_Decode(v->data, v->size, encoding, errors);
}

// Pickled as the bytes it holds: the mapping does not travel.
PyObject* value_reduce(PyObject* self, PyObject*) {
  PyObject* bytes = value_bytes(self);
  if (bytes == nullptr) return nullptr;
  // N hands over the reference to bytes, so it is not released here. Unpickling calls bytes(...)
  // and yields a bytes object, not a Value.
  return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyBytes_Type), bytes);
}

// value_decode takes three arguments where PyCFunction has two; METH_KEYWORDS makes the
// interpreter pass the third, so flag and signature must change together.
PyMethodDef value_methods[] = {
    {"tobytes", value_bytes, METH_NOARGS, "tobytes($self, /)\n--\n\nThe bytes, copied."},
    {"__bytes__", value_bytes, METH_NOARGS, "__bytes__($self, /)\n--\n\nThe bytes, copied."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(value_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode($self, /, encoding='utf-8', errors='strict')\n--\n\n"
     "The bytes decoded to a str, as bytes.decode does."},
    {"__reduce__", value_reduce, METH_NOARGS, "Pickles a Value as the bytes it holds."},
    {nullptr, nullptr, 0, nullptr},
};

const char value_doc[] =
    "A read-only bytes-like view of a key or value in a database file, without a copy.\n\n"
    "It keeps the file's mapping alive, so it stays valid after the database is\n"
    "closed or collected. It has len(), indexing (ints, as bytes), slicing (a Value\n"
    "for a step of 1), comparison and hashing as bytes, the buffer protocol\n"
    "(bytes(v), memoryview(v), file.write(v), ...), tobytes() and decode().\n"
    "For bytes methods such as split() or startswith(), take bytes(v).";

// Subscripts such as v[i] go to the mapping slot, while the iterator fetches items through the
// sequence slot, so both are needed.
PyType_Slot value_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(value_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(value_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(value_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(value_richcompare)},
    {Py_tp_iter, reinterpret_cast<void*>(PySeqIter_New)},  // over value_item, as bytes iterates
    {Py_tp_methods, value_methods},
    {Py_tp_doc, const_cast<char*>(value_doc)},
    {Py_sq_length, reinterpret_cast<void*>(value_length)},
    {Py_sq_item, reinterpret_cast<void*>(value_item)},
    {Py_mp_length, reinterpret_cast<void*>(value_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(value_subscript)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(value_getbuffer)},
    {0, nullptr},
};

// Python code cannot instantiate the type, so each Value comes from value_new with its fields set.
// Without Py_TPFLAGS_BASETYPE it has no subclasses, which is why value_check can compare the exact
// type.
PyType_Spec value_spec = {
    "pindrel.Value", sizeof(ValueObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, value_slots};

PyType_Slot owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Keeps one database's mapping alive, or one set version's.")},
    {0, nullptr},
};

PyType_Spec owner_spec = {
    "pindrel._Owner", sizeof(OwnerObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, owner_slots};

}  // namespace

void add_value_types(py::module_& m) {
  owner_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&owner_spec));
  if (owner_type == nullptr) throw py::error_already_set();
  value_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&value_spec));
  if (value_type == nullptr) throw py::error_already_set();
  m.add_object("Value", reinterpret_cast<PyObject*>(value_type));
}

namespace {

// All three members are constructed before the object is returned, so owner_dealloc can run on it
// at any time after.
OwnerObject* owner_alloc() {
  OwnerObject* owner = PyObject_New(OwnerObject, owner_type);
  if (owner == nullptr) return nullptr;
  new (&owner->db) std::optional<Database>();
  new (&owner->path) std::string();
  new (&owner->set) std::shared_ptr<const SetVersion>();
  return owner;
}

}  // namespace

PyObject* owner_new(Database&& db, std::string path) {
  OwnerObject* owner = owner_alloc();
  if (owner != nullptr) {
    owner->db.emplace(std::move(db));
    owner->path = std::move(path);
  }
  return reinterpret_cast<PyObject*>(owner);
}

// If the allocation fails, the by-value parameter still drops its pin on return.
PyObject* owner_new(std::shared_ptr<const SetVersion> set) {
  OwnerObject* owner = owner_alloc();
  if (owner != nullptr) owner->set = std::move(set);
  return reinterpret_cast<PyObject*>(owner);
}

Opened owner_opened(PyObject* owner) {
  const auto* o = reinterpret_cast<const OwnerObject*>(owner);
  return Opened{o->db ? &*o->db : nullptr, o->set.get()};
}

FaultPlace owner_place(PyObject* owner) {
  const auto* o = reinterpret_cast<const OwnerObject*>(owner);
  // A non-null set marks a set version's owner. The result points into the owner or its version
  // and copies nothing.
  if (o->set) return FaultPlace{.set_dir = &o->set->path()};
  return FaultPlace{.database = &o->path};
}

// Nothing checks that bytes belongs to owner; a view of other memory would dangle once that memory
// went.
PyObject* value_new(PyObject* owner, std::string_view bytes) {
  ValueObject* v = PyObject_New(ValueObject, value_type);
  if (v == nullptr) return nullptr;
  Py_INCREF(owner);
  v->owner = owner;
  v->data = bytes.data();
  v->size = static_cast<Py_ssize_t>(bytes.size());
  v->hash = -1;
  return reinterpret_cast<PyObject*>(v);
}

// The copy holds no reference to the owner, so keeping it does not keep the mapping.
PyObject* value_or_bytes(PyObject* owner, bool copy, std::string_view bytes) {
  if (copy) return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  return value_new(owner, bytes);
}

bool value_check(PyObject* obj) {
  return Py_IS_TYPE(obj, value_type);
}

// The cast is unchecked: call this only where value_check has passed.
std::string_view value_view(PyObject* value) {
  const ValueObject* v = as_value(value);
  return std::string_view(v->data, static_cast<size_t>(v->size));
}

}  // namespace pindrel::python
