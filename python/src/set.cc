// pindrel.Set: one version of a set of shard files, open for lookups, and
// reload() to move to the version the set's CURRENT names later; and
// pindrel.shard_of, the shard function. The lookups and the methods it
// shares with pindrel.Database are in reader.cc.
//
// The object holds the owner of one pinned version (value.h), which every
// value and iterator it hands out holds too: a value stays valid however
// often the set is reloaded, and the files of a version go with the last
// holder. A reload replaces the owner, under the GIL, so that each lookup
// (and each get_many, which holds the owner while it runs without the GIL)
// reads one whole version.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bind.h"
#include "bytes_arg.h"
#include "errors.h"
#include "pindrel/set.h"
#include "pindrel/verify.h"
#include "reader.h"
#include "value.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

// Makes `version` the one `s` reads.
void hold(SetState& s, std::shared_ptr<const SetVersion> version) {
  uint64_t records = 0;
  for (uint32_t i = 0; i < version->shard_count(); ++i) records += version->shard_records(i);
  PyObject* owner = owner_new(std::move(version));
  if (owner == nullptr) throw py::error_already_set();
  Py_XSETREF(s.owner, owner);
  s.records = records;
}

// The directory that a set's messages name, as the library opens it: the
// path without trailing slashes.
std::string set_dir_of(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  return end == std::string::npos ? path : path.substr(0, end + 1);
}

std::unique_ptr<SetState> open_set(py::handle path_obj, bool load, const std::string& values) {
  auto state = std::make_unique<SetState>();
  state->bytes_values = bytes_values_arg(values);
  if (!path_arg(path_obj.ptr(), &state->path)) throw py::error_already_set();
  std::optional<Result<Set>> opened;
  {
    py::gil_scoped_release unlocked;  // opens every shard; a load reads them whole
    opened.emplace(Set::open(state->path, {.load = load}));
  }
  if (!opened->ok()) {
    const std::string dir = set_dir_of(state->path);
    throw_error(opened->status(), {.set_dir = &dir});
  }
  state->handle = std::make_shared<Set>(std::move(**opened));
  hold(*state, state->handle->pin());
  return state;
}

bool reload(SetState& s) {
  s.opened();
  // A close() meanwhile drops the state's handle, not this one.
  std::shared_ptr<Set> handle = s.handle;
  std::optional<Result<bool>> moved;
  {
    py::gil_scoped_release unlocked;  // opens the new version's files
    moved.emplace(handle->reload());
  }
  if (!moved->ok()) {
    const std::string dir = set_dir_of(s.path);
    throw_error(moved->status(), {.set_dir = &dir});
  }
  // Another thread's reload may have moved the handle while this one found
  // nothing new: either way the object reads the handle's version now.
  std::shared_ptr<const SetVersion> current = handle->pin();
  if (s.owner != nullptr && owner_opened(s.owner).set != current.get()) hold(s, std::move(current));
  return **moved;
}

uint32_t shard_of_key(const py::object& key, long long shards) {
  if (shards < 1 || shards > MAX_SHARDS)
    throw py::value_error("shards must be from 1 to " + std::to_string(MAX_SHARDS) + ", not " +
                          std::to_string(shards));
  BytesArg k;
  if (!k.set(key.ptr(), "key")) throw py::error_already_set();
  return key_shard(k.view(), static_cast<uint32_t>(shards));
}

}  // namespace

void bind_set(py::module_& m) {
  py::class_<SetState> cls(
      m, "Set", py::is_final(), py::custom_type_setup(add_lookup_slots<SetState>),
      "One version of a set of shard files, open for lookups; made by pindrel.open()\n"
      "on a set's directory (the version its CURRENT names) or on one version's.\n\n"
      "It looks keys up as a Database does, each in the shard that holds its records:\n"
      "s[key], key in s, s.get(key, default=None), s.get_many(keys) and s.find(key).\n"
      "s.reload() moves it to the version CURRENT names now. Values are pindrel.Value\n"
      "views into the shard files (or bytes, opened with values=\"bytes\"), valid after\n"
      "the set is reloaded or closed: each keeps its version's files mapped. Usable as\n"
      "a context manager, which closes it; safe to share between threads.");
  add_reader_methods(cls, "Set");
  cls.def("reload", &reload,
          "Moves to the version that the set's CURRENT names now, opened and checked\n"
          "as open() checks one, and returns True; False when it is the version held,\n"
          "or when the set was opened on a version's directory. Values and iterators\n"
          "taken before go on reading the version they came from. On a failure\n"
          "(OSError, CorruptError) the version held stays.")
      .def(
          "verify",
          [](const SetState& s) {
            const SetVersion* v = s.opened().set;
            return without_gil(s, [v] { return verify(*v); });
          },
          "Checks the whole version and returns its number of records: each shard\n"
          "file against the manifest (size, record count, XXH3-64 checksum) and every\n"
          "invariant of the file format, and that every key lies in its own shard.\n"
          "Raises CorruptError naming the first fault's file and offset.")
      .def(
          "stats",
          [](const SetState& s) {
            const SetVersion* v = s.opened().set;
            const SetStats st = without_gil(s, [v] { return stats(*v); });
            py::dict d = stats_dict(st.total);
            d["largest_table_shard"] = st.largest_table_shard;
            py::list shards;
            for (const Stats& one : st.shards) shards.append(stats_dict(one));
            d["shards"] = shards;
            return d;
          },
          "Figures of the set in a dict: the keys of Database.stats() summed over the\n"
          "shards (largest_table and largest_bucket are those of the largest table\n"
          "of any shard, largest_table_shard its shard), and shards: a list with\n"
          "each shard's own figures, as Database.stats() gives them.")
      .def_property_readonly(
          "shard_count", [](const SetState& s) { return s.opened().set->shard_count(); },
          "The number of shards of the version held.")
      .def_property_readonly(
          "version",
          [](const SetState& s) {
            return py::reinterpret_steal<py::object>(message_str(s.opened().set->name()));
          },
          "The name of the version held, as \"v00000007\".");

  m.def("open_set", &open_set, "path"_a, "load"_a = false, "values"_a = "view",
        "Opens a set, or one version of one: see pindrel.open.");
  m.def("shard_of", &shard_of_key, "key"_a, "shards"_a,
        "The shard, from 0 to shards - 1, that holds the records of `key` in a set\n"
        "of `shards` shards (1 to 65536): the set's shard function, fmix32-mulshift\n"
        "(pindrel(5)), as the library computes it. Keys are bytes-like or str, as\n"
        "in lookups.");
}

}  // namespace pindrel::python
