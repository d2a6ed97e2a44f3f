// pindrel.Writer: builds one database file through the library's Writer,
// under a temporary file of its own beside the final name.

#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bind.h"
#include "bytes_arg.h"
#include "errors.h"
#include "pairs_arg.h"
#include "pindrel/writer.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

// An aborted writer is an empty optional, but a committed one stays in place with committed set,
// so calls after a commit still reach the library's Writer.
struct WriterState {
  std::optional<Writer> writer;  // empty once aborted
  std::string path;
  std::string temp_path;
  bool committing = false;  // commit() runs without the GIL: no other call may use the writer
  bool committed = false;

  // Called again at each use and not remembered, because other Python code can change the state
  // between two calls.
  Writer& usable() {
    if (committing) throw py::value_error("the writer is committing in another thread");
    if (!writer) throw py::value_error("the writer was aborted");
    return *writer;
  }

  void add(PyObject* key, PyObject* value) {
    // Checked before the arguments are converted, so that an aborted writer is reported ahead of a
    // bad key or value.
    usable();
    BytesArg k, v;
    if (!k.set(key, "key") || !v.set(value, "value")) throw py::error_already_set();
    // Again: a key's or value's buffer may have run code that aborted the writer.
    if (Status s = usable().add(k.view(), v.view()); !s.ok()) throw_error(s);
  }

  // A failed commit leaves nothing to finish: the temporary file goes at once.
  void commit() {
    // The reference stays valid while the GIL is released, because add() and abort() both refuse
    // while committing is set.
    Writer& w = usable();
    // Set while the GIL is still held, so a thread that gets in during the commit already sees it.
    // A plain bool is enough, as it is read and written only under the GIL.
    committing = true;
    Status s;
    {
      py::gil_scoped_release unlocked;  // fsync may take long
      s = w.commit();
    }
    // The GIL is held again from the end of the block above. Cleared before the status is
    // examined, or a failed commit would leave the writer refusing every call as still committing.
    committing = false;
    if (!s.ok()) {
      // The status is a separate object and outlives the reset. Later calls get the "was aborted"
      // error, not this one.
      writer.reset();
      throw_error(s);
    }
    committed = true;
  }

  // Removes the temporary file unless the writer has committed.
  void abort() {
    if (committing) throw py::value_error("the writer is committing in another thread");
    // Resetting an empty optional does nothing, so a second abort() is harmless.
    if (!committed) writer.reset();
  }
};

// Takes over the reference that message_str returns, without adding another.
py::object fs_str(const std::string& name) {
  return py::reinterpret_steal<py::object>(message_str(name));
}

}  // namespace

void bind_writer(py::module_& m) {
  py::class_<WriterState>(
      m, "Writer", py::is_final(),
      "Builds a database file at `path`, byte for byte the file that the pindrel tool\n"
      "writes for the same records.\n\n"
      "Records go to a temporary file of its own beside `path` (path.tmp-XXXXXXXX);\n"
      "commit() forces it to stable storage and renames it over `path`, which nothing\n"
      "before that touches. As a context manager it commits when the block ends\n"
      "normally, and removes its temporary file when the block raises:\n\n"
      "    with pindrel.Writer(\"colours.db\") as w:\n"
      "        w.add(b\"red\", b\"#ff0000\")\n\n"
      "Keys and values are bytes-like, or str for its UTF-8 bytes. Memory grows by\n"
      "8 bytes per record. A writer belongs to one thread.")
      .def(py::init([](py::handle path) {
             auto state = std::make_unique<WriterState>();
             // A throw here or below destroys the half-built state through its unique_ptr, so
             // Python never sees a Writer without a file.
             if (!path_arg(path.ptr(), &state->path)) throw py::error_already_set();
             Result<Writer> created = Writer::create(state->path);
             if (!created.ok()) throw_error(created.status());
             state->writer.emplace(std::move(*created));
             // Copied, so that the temp_path property still answers once an abort has emptied the
             // writer.
             state->temp_path = state->writer->temp_path();
             return state;
           }),
           "path"_a, "Creates the temporary file beside `path`.")
      .def(
          "add",
          [](WriterState& s, py::handle key, py::handle value) { s.add(key.ptr(), value.ptr()); },
          "key"_a, "value"_a,
          "Appends one record. After a failure the writer refuses further records with\n"
          "the same error.")
      .def(
          "add_many",
          [](WriterState& s, py::handle pairs) {
            // Each pair passes through add() with its checks, so an iterable that aborts the
            // writer midway gets an error at its next pair. Pairs added before a failure stay
            // appended.
            for_each_pair(pairs, [&s](PyObject* k, PyObject* v) { s.add(k, v); });
          },
          "pairs"_a,
          "Appends a record for each (key, value) pair of the iterable `pairs`, in order.")
      .def("commit", &WriterState::commit,
           "Writes the tables and the header, forces the file to stable storage and renames\n"
           "it to `path`. A failed commit removes the temporary file.")
      .def("abort", &WriterState::abort,
           "Removes the temporary file, unless the writer has committed; the writer then\n"
           "refuses further calls. Aborting again does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](WriterState& s, py::handle type, py::handle, py::handle) {
            // None means that the block raised nothing. The test in the second branch keeps a
            // block that called commit() from committing twice, and one that called abort() from
            // failing in usable().
            if (!type.is_none())
              s.abort();
            else if (!s.committed && s.writer)
              s.commit();
            // A false result lets the block's own exception carry on to the caller.
            return false;
          },
          "Commits when the block ended normally, unless the block committed or aborted\n"
          "the writer itself; aborts when it raised.")
      .def_property_readonly(
          "path", [](const WriterState& s) { return fs_str(s.path); },
          "The database's final name, as given.")
      .def_property_readonly(
          "temp_path", [](const WriterState& s) { return fs_str(s.temp_path); },
          "The temporary file the records go to, until commit() renames it.")
      .def("__repr__", [](const WriterState& s) {
        // The path is shown as Python's repr of it, so colours.db gives <pindrel.Writer
        // 'colours.db'>.
        return py::str("<pindrel.Writer {!r}>").format(fs_str(s.path));
      });
}

}  // namespace pindrel::python
