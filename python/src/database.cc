// pindrel.Database: one database file, open for lookups. The lookups and
// the methods it shares with pindrel.Set are in reader.cc.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "bind.h"
#include "bytes_arg.h"
#include "errors.h"
#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "reader.h"
#include "value.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

// Checks the arguments before touching the file, so a wrong `values` or path raises without any
// I/O. The state is handed to Python only once it has an owner; on every earlier exit the
// unique_ptr frees it.
std::unique_ptr<DatabaseState> open_database(py::handle path_obj, bool load,
                                             const std::string& values) {
  auto state = std::make_unique<DatabaseState>();
  state->bytes_values = bytes_values_arg(values);
  if (!path_arg(path_obj.ptr(), &state->path)) throw py::error_already_set();
  // Optional so that the result can be made inside the unlocked block and still be read after it.
  std::optional<Result<Database>> opened;
  {
    py::gil_scoped_release unlocked;  // a load reads the whole file
    // Uses only the C++ string in the state, never path_obj, because no Python object may be
    // touched without the GIL.
    opened.emplace(Database::open(state->path, {.load = load}));
  }
  // Raising needs the GIL, so the status is looked at only after the block has taken it back.
  if (!opened->ok()) throw_error(opened->status(), {.database = &state->path});
  // Read before the next line moves the database out of `opened`.
  state->records = (*opened)->record_count();
  state->owner = owner_new(std::move(**opened), state->path);
  // The failed owner_new() has left a Python error, which this throws on.
  if (state->owner == nullptr) throw py::error_already_set();
  return state;
}

}  // namespace

void bind_database(py::module_& m) {
  // The setup hook puts the lookup slots straight into the type, so db[key] and `in` bypass
  // pybind11's dispatch. The class is final because those slots cast `self` to this very state.
  py::class_<DatabaseState> cls(
      m, "Database", py::is_final(), py::custom_type_setup(add_lookup_slots<DatabaseState>),
      "One database file, open for lookups; made by pindrel.open().\n\n"
      "db[key] is the value of the key's first record (KeyError when there is none);\n"
      "key in db, db.get(key, default=None) and db.get_many(keys) look keys up too,\n"
      "and db.find(key) walks all of a key's records. Keys are bytes-like, or str,\n"
      "which stands for its UTF-8 bytes. Values are pindrel.Value views into the file\n"
      "(or bytes, opened with values=\"bytes\"), valid after the database is closed.\n"
      "Usable as a context manager, which closes it; safe to share between threads.");
  add_reader_methods(cls, "Database");
  cls.def(
         "verify",
         [](const DatabaseState& s) {
           // Fetched before the GIL is released; the lambda then needs nothing but the library's
           // own object.
           const Database* db = s.opened().db;
           return without_gil(s, [db] { return verify(*db); });
         },
         "Checks every invariant of the file format and returns the number of records;\n"
         "raises CorruptError naming the first fault and its offset.")
      .def(
          "stats",
          [](const DatabaseState& s) {
            const Database* db = s.opened().db;
            // stats_dict() creates Python objects, so it works on the result, outside the unlocked
            // lambda.
            return stats_dict(without_gil(s, [db] { return stats(*db); }));
          },
          "Figures of the file, as pindrel-stats prints them, in a dict: records,\n"
          "key_bytes, data_bytes, file_size, buckets_used, largest_table,\n"
          "largest_bucket, and distance: for 0, 1, ..., 9 and 10 or more, how many\n"
          "records lie that many slots after the slot their key's probe starts at.\n"
          "Reads every record; raises CorruptError when one does not parse.");

  // pybind11 takes over the returned unique_ptr, so the state lives as long as its Python object.
  m.def("open_database", &open_database, "path"_a, "load"_a = false, "values"_a = "view",
        "Opens one database file: see pindrel.open.");
}

}  // namespace pindrel::python
