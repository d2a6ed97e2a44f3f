// An iterable of (key, value) pairs as the module takes one, as dict() takes
// its pairs: each item a 2-tuple, or any sequence of two.
#pragma once

#include <Python.h>

#include <string>

#include <pybind11/pybind11.h>

namespace pindrel::python {

// Calls add(key, value) for each pair of `pairs`, in order. Raises TypeError
// for an item that is not a sequence and ValueError for one whose length is
// not 2, naming its index, as dict() does; and whatever `add` raises.
template <class Add>
void for_each_pair(pybind11::handle pairs, Add add) {
  namespace py = pybind11;
  py::iterator items = py::iter(pairs);
  Py_ssize_t index = 0;
  for (py::handle item : items) {
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
      add(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
    } else {
      PyObject* pair = PySequence_Fast(item.ptr(), "");
      if (pair == nullptr) {
        PyErr_Clear();
        throw py::type_error("cannot convert element #" + std::to_string(index) +
                             " of pairs to a sequence");
      }
      auto held = py::reinterpret_steal<py::object>(pair);
      if (PySequence_Fast_GET_SIZE(pair) != 2)
        throw py::value_error("element #" + std::to_string(index) + " of pairs has length " +
                              std::to_string(PySequence_Fast_GET_SIZE(pair)) + "; 2 is required");
      add(PySequence_Fast_GET_ITEM(pair, 0), PySequence_Fast_GET_ITEM(pair, 1));
    }
    ++index;
  }
}

}  // namespace pindrel::python
