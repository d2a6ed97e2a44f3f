// The pieces of the extension module pindrel._pindrel, each adding its
// classes and functions to the module.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "pindrel/set.h"

namespace pindrel::python {

// The shard function of that name; ValueError for a name the library does
// not know.
ShardFunction shard_function_arg(const std::string& name);

// pindrel.Database and open_database().
void bind_database(pybind11::module_& m);
// pindrel.Set, open_set() and shard_of().
void bind_set(pybind11::module_& m);
// pindrel.Writer.
void bind_writer(pybind11::module_& m);
// The steps of a set build: set_begin(), set_split(), PieceWriter,
// set_build_shard() and set_commit().
void bind_steps(pybind11::module_& m);

}  // namespace pindrel::python
