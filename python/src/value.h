// Zero-copy values: pindrel.Value, a read-only bytes-like view of bytes in a
// database's mapping, and the owner object that keeps a mapping alive: one
// database's, or the shard files' of one version of a set, which the owner
// holds by a pin (a shared_ptr to the version). Each value holds a reference
// to its owner, so that it stays valid after the database or set is closed,
// reloaded or collected; the mapping goes with the last holder.
//
// Neither type takes part in the cycle collector: an owner refers to no
// Python object and a value only to its owner, so no cycle can pass through
// them. (memoryviews are collector objects: a list of them from get_many cost
// three times the lookups themselves.)
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "errors.h"
#include "pindrel/database.h"
#include "pindrel/set.h"

namespace pindrel::python {

// Creates the types and adds pindrel.Value to `m`.
void add_value_types(pybind11::module_& m);

// A new owner of `db`, opened from `path`, or of the set version `set`
// pins; nullptr with MemoryError set.
PyObject* owner_new(Database&& db, std::string path);
PyObject* owner_new(std::shared_ptr<const SetVersion> set);
// What an owner made by owner_new keeps open: its database, or its set
// version (`db` then null). Both live as long as the owner.
struct Opened {
  const Database* db;
  const SetVersion* set;
};
Opened owner_opened(PyObject* owner);
// Where the faults of what an owner keeps open lie: its database's file, or
// its set version's directory. Valid while the owner lives.
FaultPlace owner_place(PyObject* owner);

// A new Value of `bytes`, which must lie in `owner`'s database; nullptr with
// MemoryError set.
PyObject* value_new(PyObject* owner, std::string_view bytes);
// A Value of `bytes`, or when `copy` is set, a bytes copy of them.
PyObject* value_or_bytes(PyObject* owner, bool copy, std::string_view bytes);
bool value_check(PyObject* obj);
// The bytes of a Value, valid while it lives.
std::string_view value_view(PyObject* value);

}  // namespace pindrel::python
