// Iterators over a database's records: those of one key (Database.find) and
// all of them (Database.records). Each holds the mapping's owner, so that it
// goes on after the database is closed, like a value. Raw types, as values
// are: through pybind11, making the iterator and raising StopIteration at its
// end took ten times the lookup of a key with one record.
#pragma once

#include <Python.h>

#include <string_view>

#include <pybind11/pybind11.h>

namespace pindrel::python {

// Creates the types and adds pindrel.KeyIterator and pindrel.RecordIterator to `m`.
void add_cursor_types(pybind11::module_& m);

// An iterator over the values of `key`'s records in the database of
// `owner` (value.h), which it copies; nullptr with MemoryError set.
PyObject* key_iterator_new(PyObject* owner, bool bytes_values, std::string_view key);
// An iterator over every record as (key, value).
PyObject* record_iterator_new(PyObject* owner, bool bytes_values);

}  // namespace pindrel::python
