// Iterators over a database's or a set's records: those of one key (find)
// and all of them (records). Each holds the mapping's owner, so that it goes
// on after the database or set is closed, like a value. Raw types, as values
// are: through pybind11, making the iterator and raising StopIteration at its
// end took ten times the lookup of a key with one record.
#pragma once

#include <Python.h>

#include <string_view>

#include <pybind11/pybind11.h>

namespace pindrel::python {

// Creates the types and adds pindrel.KeyIterator, pindrel.RecordIterator and
// pindrel.SetRecordIterator to `m`.
void add_cursor_types(pybind11::module_& m);

// An iterator over the values of `key`'s records in the database or set of
// `owner` (value.h), which it copies; nullptr with MemoryError set. In a set,
// a fault's message begins with the path of the key's shard file.
PyObject* key_iterator_new(PyObject* owner, bool bytes_values, std::string_view key);
// An iterator over every record as (key, value): a RecordIterator in file
// order, or for a set a SetRecordIterator, shard after shard.
PyObject* record_iterator_new(PyObject* owner, bool bytes_values);

}  // namespace pindrel::python
