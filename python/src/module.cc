// The extension module behind the package pindrel (python/pindrel/), which
// re-exports what it adds.

#include <pybind11/pybind11.h>

#include "bind.h"
#include "cursors.h"
#include "errors.h"
#include "value.h"

PYBIND11_MODULE(_pindrel, m) {
  m.doc() = "The extension module of pindrel: use the package pindrel.";
  pindrel::python::add_exceptions(m);
  pindrel::python::add_value_types(m);
  pindrel::python::add_cursor_types(m);
  pindrel::python::bind_database(m);
  pindrel::python::bind_set(m);
  pindrel::python::bind_writer(m);
  pindrel::python::bind_steps(m);
}
