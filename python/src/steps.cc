// The steps of a set build (pindrel/set_build.h) for a scheduler written in
// Python: each a function that runs its C++ step without the GIL,
// so that the tasks of one worker process run side by side, and PieceWriter,
// the split step for pairs a partition hands over.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "bind.h"
#include "bytes_arg.h"
#include "errors.h"
#include "pairs_arg.h"
#include "pindrel/set_build.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace pindrel::python {

namespace {

// Takes over the reference that message_str returns, so the str is freed with its last Python
// holder. Needs the GIL, as it makes a Python object.
py::str fs_str(const std::string& name) {
  return py::reinterpret_steal<py::str>(message_str(name));
}

// Copies a Python path into a std::string, which a step can read without the GIL. path_arg returns
// false with a Python exception set, and error_already_set carries that exception through the C++
// frames. Call it before releasing the GIL.
std::string path_of(py::handle obj) {
  std::string path;
  if (!path_arg(obj.ptr(), &path)) throw py::error_already_set();
  return path;
}

// Checks a count from Python and narrows it to uint32_t, both ends included. It arrives as long
// long so that a negative or oversized number is refused here with its own digits: 4294967297 cast
// unchecked would become 1. `max` must itself fit in uint32_t.
uint32_t count_arg(long long n, long long min, long long max, const char* what) {
  if (n < min || n > max)
    throw py::value_error(std::string(what) + " must be from " + std::to_string(min) + " to " +
                          std::to_string(max) + ", not " + std::to_string(n));
  return static_cast<uint32_t>(n);
}

// Runs `step` on the version in `version_dir` without the GIL and raises its
// failure.
template <class Step>
void run_step(const std::string& version_dir, Step step) {
  // Declared outside the block so that it outlives it: the step fills it without the GIL, and
  // throw_error runs once the GIL is back. `step` itself must not touch Python objects.
  Status s;
  {
    py::gil_scoped_release unlocked;
    s = step();
  }
  if (!s.ok()) throw_error(s, {.set_dir = &version_dir});
}

// A hold on a version directory (pindrel::SetHold) that Python code keeps
// across the steps it runs elsewhere: released by release(), at the end of a
// with block, or when collected.
class VersionHold {
 public:
  // Takes the hold over by move, so the object made here is the one that lets go of it.
  VersionHold(std::string version_dir, SetHold hold)
      : version_dir_(std::move(version_dir)), hold_(std::move(hold)) {}

  const std::string& version_dir() const { return version_dir_; }
  bool held() const { return hold_.held(); }
  void release() { hold_.release(); }

 private:
  // Stays set after release(), so version_dir and the repr still name the directory of a released
  // hold.
  std::string version_dir_;
  SetHold hold_;
};

// Waits in set_hold() without the GIL, so other Python threads run meanwhile. When the step fails,
// run_step throws and no VersionHold is made.
VersionHold hold(py::handle version_dir) {
  const std::string vdir = path_of(version_dir);
  SetHold held;
  // The lambda captures by reference, which is sound because run_step calls it before returning,
  // while `vdir` and `held` still exist.
  run_step(vdir, [&] { return set_hold(vdir, &held); });
  return VersionHold(vdir, std::move(held));
}

// Returns one of two types: a str path, or a VersionHold when `hold` is true. Within this body the
// flag `hold` hides the function of that name above.
py::object begin(py::handle directory, long long shards, const std::string& function, bool hold) {
  const std::string set_dir = path_of(directory);
  const ShardFunction f = shard_function_arg(function);
  // The upper limit depends on the shard function, so `function` has to be parsed before `shards`
  // can be checked.
  const uint32_t n = count_arg(shards, 1, shard_function_max_shards(f), "shards");
  // A starting value that lets the Result be declared outside the block; set_begin's result
  // replaces it before anything reads it.
  Result<uint64_t> version = Status();
  SetHold held;
  {
    py::gil_scoped_release unlocked;
    // With a hold asked for, set_begin takes it as part of claiming the directory. Calling
    // set_hold() afterwards would leave a gap in which a commit could remove the unheld version.
    version = hold ? set_begin(set_dir, n, &held, f) : set_begin(set_dir, n, f);
  }
  if (!version.ok()) throw_error(version.status());
  const std::string version_dir = set_version_dir(set_dir, *version);
  if (!hold) return fs_str(version_dir);
  // The temporary is moved into the Python object, which then owns the hold.
  return py::cast(VersionHold(version_dir, std::move(held)));
}

// Turns the keyword options into an InputFormat, refusing those that the chosen format has no use
// for instead of ignoring them. check_split_options and split() both call it, so they accept and
// refuse the same options.
InputFormat format_arg(const std::string& format, bool escape, bool header, long long key_column,
                       long long value_column) {
  // Starts as the records format: "records" matches no assignment below and keeps this default.
  InputFormat f;
  if (format == "tsv") {
    f.syntax = InputSyntax::kTsv;
  } else if (format == "csv") {
    f.syntax = InputSyntax::kCsv;
  } else if (format != "records") {
    throw py::value_error("format must be 'records', 'tsv' or 'csv', not '" + format + "'");
  }
  if (escape && f.syntax != InputSyntax::kTsv) throw py::value_error("escape needs format='tsv'");
  if (header && f.syntax == InputSyntax::kRecords)
    throw py::value_error("header needs format='tsv' or 'csv'");
  // The defaults 1 and 2 stand for "not given", as the caller's intent can't be seen here. With
  // 'tsv', key_column=1 passes and key_column=3 is refused.
  if ((key_column != 1 || value_column != 2) && f.syntax != InputSyntax::kCsv)
    throw py::value_error("key_column and value_column need format='csv'");
  f.tsv.escape = escape;
  // The header flag goes to both syntaxes; the check above has already refused it for records.
  f.tsv.header = f.csv.header = header;
  // Matters for csv, since other formats get here with 1 and 2. So key_column=0 gives the range
  // message with 'csv', but "need format='csv'" with 'tsv'.
  f.csv.key_column = count_arg(key_column, 1, UINT32_MAX, "key_column");
  f.csv.value_column = count_arg(value_column, 1, UINT32_MAX, "value_column");
  return f;
}

// Splits the file at `path` as `pindrel-set split` does; a fault of the
// input is ValueError("PATH: record N, byte M: what"), as the tool says it.
void split(py::handle version_dir, long long part, py::handle path, const std::string& format,
           bool escape, bool header, long long key_column, long long value_column, long long jobs) {
  // Options and arguments are all checked and copied to C++ values before the GIL is released, so
  // a bad one raises before the input is opened.
  SetSplitOptions options;
  options.format = format_arg(format, escape, header, key_column, value_column);
  options.jobs = count_arg(jobs, 1, 1024, "jobs");
  const std::string vdir = path_of(version_dir), input = path_of(path);
  options.input_name = input;
  const uint32_t number = count_arg(part, 0, MAX_PARTS, "part");
  // Lets set_split report a fault in the input's contents apart from other failures, which come
  // back in the Status alone.
  InputFault fault;
  Status s;
  {
    py::gil_scoped_release unlocked;
    // O_CLOEXEC keeps the descriptor out of programs that another thread starts meanwhile;
    // O_NOCTTY keeps a terminal given as the path from becoming the process's controlling
    // terminal.
    const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd < 0) {
      s = Status::system("unable to open " + input, errno);
    } else if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      // Opening a directory for reading succeeds, so it is caught here and reported as EISDIR
      // under the input's name, before set_split is called.
      s = Status::system("unable to read " + input, EISDIR);
    } else {
      s = set_split(vdir, number, fd, options, &fault);
    }
    // The descriptor belongs to this function, and is closed here whether or not the split
    // succeeded.
    if (fd >= 0) close(fd);
  }
  // Tested before the Status, so that bad input becomes a ValueError with the message as it
  // stands, and not the exception throw_error would choose.
  if (fault.found) throw py::value_error(s.message());
  if (!s.ok()) throw_error(s, {.set_dir = &vdir});
}

void build_shard(py::handle version_dir, long long shard, long long parts) {
  const std::string vdir = path_of(version_dir);
  // Shards are numbered from 0, so the highest is one below the limit: with 65536 shards, 65535.
  const uint32_t i = count_arg(shard, 0, MAX_SHARDS - 1, "shard");
  // Part numbers run from 0 to MAX_PARTS inclusive, so a build can have MAX_PARTS + 1 parts. The
  // sum is made in 64 bits so that it can't wrap. 0 means that the number of parts is not checked.
  const uint32_t n = count_arg(parts, 0, int64_t{MAX_PARTS} + 1, "parts");
  run_step(vdir, [&] { return set_build_shard(vdir, i, n); });
}

// Commits first, then warns, then builds the dict. A failed commit raises from run_step, so
// everything after that call describes a commit that returned OK.
py::dict commit(py::handle version_dir, long long keep) {
  const std::string vdir = path_of(version_dir);
  const uint32_t k = count_arg(keep, 1, 1000000, "keep");
  Manifest manifest;
  SetCommitReport report;
  run_step(vdir, [&] { return set_commit(vdir, k, &manifest, &report); });
  // A failed cleanup is kept apart from the commit's own Status, so it gives a warning and the
  // caller still gets the manifest.
  if (!report.cleanup.ok()) {
    const std::string warning = report.cleanup.message() + "; " + vdir +
                                " is live all the same, and the next commit tries again";
    // PyErr_WarnEx returns nonzero when the warning filters turn the warning into an exception.
    // That exception is passed on, but the commit has already been made and is not undone.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
  }
  if (const ShardConcentration c = shard_concentration(manifest); c.found) {
    char times[32];
    // The cast makes this a floating-point division: 250 records against a share of 100 print as
    // "2.5". snprintf keeps the text within the buffer.
    std::snprintf(times, sizeof times, "%.1f", static_cast<double>(c.records) / c.share);
    const std::string warning =
        vdir + ": shard " + std::to_string(c.shard) + " holds " + std::to_string(c.records) +
        " records, " + times + " times its slots' share: keys that share a {hash tag} share a slot";
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) != 0) throw py::error_already_set();
  }
  py::list shards;
  for (const ManifestShard& s : manifest.shards) {
    // Sixteen hex digits and the terminating null. Leading zeros are kept, so a checksum of 0xab
    // gives "xxh3-64:00000000000000ab".
    char checksum[17];
    std::snprintf(checksum, sizeof checksum, "%016llx",
                  static_cast<unsigned long long>(s.checksum));
    shards.append(py::dict("file"_a = fs_str(s.file), "size"_a = s.size, "records"_a = s.records,
                           "checksum"_a = std::string("xxh3-64:") + checksum));
  }
  // The version's name is the last component of its path: "/data/set/v00000007" gives "v00000007".
  // A path without a slash is used whole.
  const size_t slash = vdir.find_last_of('/');
  return py::dict("path"_a = fs_str(vdir),
                  "version"_a = fs_str(slash == std::string::npos ? vdir : vdir.substr(slash + 1)),
                  "shard_function"_a = manifest.function, "shards"_a = shards,
                  "live"_a = report.live, "live_version"_a = fs_str(report.live_version));
}

// Stages pairs with the GIL held, which only copies them, and hands them to
// the writer's threads without it.
class PieceWriter {
 public:
  // Starts the writer without the GIL. If an argument is refused or the start fails, the
  // constructor throws and Python gets no PieceWriter, so a new object begins with writer_ set.
  PieceWriter(py::handle version_dir, long long part, long long jobs) {
    const std::string vdir = path_of(version_dir);
    const uint32_t number = count_arg(part, 0, MAX_PARTS, "part");
    const uint32_t threads = count_arg(jobs, 1, 1024, "jobs");
    Result<std::unique_ptr<SetPieceWriter>> started = Status();
    {
      py::gil_scoped_release unlocked;
      started = SetPieceWriter::start(vdir, number, threads);
    }
    if (!started.ok()) throw_error(started.status());
    writer_ = std::move(*started);
  }

  // Adds one pair, by one of two ways depending on the room left in the buffer. A failed add
  // leaves writer_ in place, so the caller can still abort; leaving a with block on the exception
  // does so.
  void add(PyObject* key, PyObject* value) {
    // Refuses a busy or finished writer before the arguments are looked at.
    usable();
    BytesArg k, v;
    if (!k.set(key, "key") || !v.set(value, "value")) throw py::error_already_set();
    // Again: a key's or value's buffer may have run code that finished the writer.
    SetPieceWriter& w = usable();
    Status s;
    // A pair that fits is just copied, too short a job to be worth giving up the GIL. With 100
    // bytes of room, a 20-byte key and an 80-byte value fit exactly; one byte more takes the other
    // branch.
    if (k.view().size() + v.view().size() <= w.room()) {
      s = w.add(k.view(), v.view());
    } else {  // waits for the threads: BytesArg holds the buffers meanwhile
      // The flag is set while the GIL is still held, so no other thread can get in between
      // usable() and the mark.
      Busy busy(busy_);
      py::gil_scoped_release unlocked;
      s = w.add(k.view(), v.view());
    }
    if (!s.ok()) throw_error(s);
  }

  void commit() {
    // The reference stays good through the unlocked section: busy_ makes add(), commit() and
    // abort() from other threads raise instead of replacing or freeing the writer.
    SetPieceWriter& w = usable();
    Status s;
    {
      Busy busy(busy_);
      py::gil_scoped_release unlocked;
      s = w.commit();
    }
    // Done before the failure is raised, so a failed commit finishes the writer too: it can't be
    // retried, and a later abort() finds nothing to do.
    writer_.reset();  // committed, or its directory removed
    if (!s.ok()) throw_error(s);
  }

  // Whether commit() or abort() has been called.
  bool finished() const { return writer_ == nullptr; }

  // Removes what the writer wrote, unless it has committed.
  void abort() {
    // Freeing the writer here would pull it from under a call running without the GIL. The caller
    // may try again once that call returns.
    if (busy_) throw py::value_error(BUSY);
    // Emptied while the GIL is held, so other threads see a finished writer before the slow
    // removal starts. On an already finished writer this moves a null pointer and the rest does
    // nothing, so abort() may be repeated.
    std::unique_ptr<SetPieceWriter> w = std::move(writer_);
    py::gil_scoped_release unlocked;  // stops the threads
    w.reset();
  }

 private:
  static constexpr const char* BUSY = "the piece writer is in use in another thread";

  // Marks the writer in use by a call that runs without the GIL, during
  // which another thread's call must not touch it; cleared with the GIL
  // held again, as it is declared before the release.
  struct Busy {
    // Sets the flag without saving its old value, as calls don't nest: usable() has refused a busy
    // writer before each Busy is made.
    explicit Busy(bool& flag) : flag(flag) { flag = true; }
    ~Busy() { flag = false; }
    bool& flag;
  };

  // Gate for add() and commit(). The reference it returns is good while the caller keeps the GIL
  // or has marked the writer busy; after running code that may call back into Python, ask again.
  SetPieceWriter& usable() {
    if (busy_) throw py::value_error(BUSY);
    if (writer_ == nullptr) throw py::value_error("the piece writer is finished");
    return *writer_;
  }

  std::unique_ptr<SetPieceWriter> writer_;
  // A plain bool is enough, as it is read and written with the GIL held.
  bool busy_ = false;
};

}  // namespace

void bind_steps(py::module_& m) {
  m.def(
      "check_split_options",
      [](const std::string& format, bool escape, bool header, long long key_column,
         long long value_column, long long jobs) {
        // The results are dropped: the calls are made for the exceptions they raise, in the order
        // split() makes them. No path or part is needed, so options can be checked before any task
        // is started.
        format_arg(format, escape, header, key_column, value_column);
        count_arg(jobs, 1, 1024, "jobs");
      },
      "format"_a = "records", "escape"_a = false, "header"_a = false, "key_column"_a = 1,
      "value_column"_a = 2, "jobs"_a = 1,
      "Raises ValueError, as set_split() would, for options it does not take.");
  py::class_<VersionHold>(
      m, "SetHold", py::is_final(),
      "A hold on a version directory of a set: while any process holds a version, no\n"
      "commit removes it. A scheduler that runs a build's steps elsewhere holds its\n"
      "version from set_begin(..., hold=True) to the end of its commit, so that the\n"
      "commit of a newer version meanwhile leaves it. A shared flock on the directory,\n"
      "as `flock -s VERSION_DIR` takes it; released by release(), at the end of a with\n"
      "block, or when the object is collected. A process forked while it is held holds\n"
      "it too, until that process exits or runs another program.")
      .def_property_readonly(
          "version_dir", [](const VersionHold& h) { return fs_str(h.version_dir()); },
          "The version directory held.")
      .def_property_readonly("held", &VersionHold::held, "Whether it is held still.")
      .def("release", &VersionHold::release,
           "Lets go of the version: a commit may then remove it, as it removes versions\n"
           "that no process holds. Releasing again does nothing.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](VersionHold& h, py::handle, py::handle, py::handle) {
            // Released however the block ended; returning false lets an exception from the block
            // go on.
            h.release();
            return false;
          },
          "Releases the hold.")
      .def("__repr__", [](const VersionHold& h) {
        // {!r} quotes the path as Python does, giving for example <pindrel.SetHold
        // '/data/set/v00000007' released>; the last word is left out while the hold is kept.
        return py::str("<pindrel.SetHold {!r}{}>")
            .format(fs_str(h.version_dir()), h.held() ? "" : " released");
      });
  m.def("set_hold", &hold, "version_dir"_a,
        "Holds the version directory version_dir, waiting while a removal of it is\n"
        "under way; returns a SetHold. Fails with FileNotFoundError when it is not\n"
        "there, saying why it may have gone.");
  m.def("set_begin", &begin, "directory"_a, "shards"_a,
        "function"_a = shard_function_name(ShardFunction::kFmix32Mulshift), py::kw_only(),
        "hold"_a = false,
        "Creates the set's directory if missing and claims its next version directory\n"
        "for a build of `shards` shards placed by the shard function `function`\n"
        "('fmix32-mulshift' or 'redis-slot'); returns that directory's path, or, with\n"
        "hold=True, a SetHold of it, held from the moment it exists: kept until the\n"
        "hold is released, and taken by the next commit once it is released unless it\n"
        "was committed meanwhile. The live version is not touched.");
  m.def("set_split", &split, "version_dir"_a, "part"_a, "path"_a, "format"_a = "records",
        "escape"_a = false, "header"_a = false, "key_column"_a = 1, "value_column"_a = 2,
        "jobs"_a = 1,
        "Splits the file at `path`, part number `part` of the build, into one piece per\n"
        "shard under version_dir/pieces, as `pindrel-set split` does: `format` 'records',\n"
        "'tsv' or 'csv', with pindrel-build's options. Running it again replaces the\n"
        "part's pieces. A fault of the input raises ValueError saying where.");
  m.def("set_build_shard", &build_shard, "version_dir"_a, "shard"_a, "parts"_a = 0,
        "Builds shard `shard` of version_dir from its pieces of every part, in part\n"
        "order; with `parts` not 0, fails unless exactly that many parts were split.\n"
        "Run it once every split has finished. Running it again gives the same file.");
  m.def("set_commit", &commit, "version_dir"_a, "keep"_a = 2,
        "Checks every shard of version_dir, writes its manifest, makes it the set's live\n"
        "version and keeps the `keep` newest versions. Returns the manifest: a dict of\n"
        "path, version ('v00000007'), shard_function and shards, a list of dicts of\n"
        "file, size, records and checksum ('xxh3-64:' and 16 hex digits); and live,\n"
        "False when a newer version is live or complete and the set stays with it,\n"
        "and live_version, the version the set serves after the commit. A failure to\n"
        "remove older versions after the switch is a RuntimeWarning.");
  py::class_<PieceWriter>(
      m, "PieceWriter", py::is_final(),
      "The split step for pairs handed over one at a time: part `part` of the build in\n"
      "version_dir, its pieces written by `jobs` threads, and renamed into place\n"
      "whole by commit(), replacing an earlier run's. Until then nothing of the part\n"
      "is visible; abort(), or the writer collected uncommitted, removes it. Pairs\n"
      "are copied into a buffer with the GIL held, and written without it.")
      .def(py::init<py::handle, long long, long long>(), "version_dir"_a, "part"_a, "jobs"_a = 1)
      .def(
          "add",
          [](PieceWriter& w, py::handle key, py::handle value) { w.add(key.ptr(), value.ptr()); },
          "key"_a, "value"_a, "Appends one pair, bytes-like or str, after those added before it.")
      .def(
          "add_many",
          [](PieceWriter& w, py::handle pairs) {
            // Goes through add() for each pair, so the state is checked again each time, even if
            // the iterable's own code finishes the writer. A pair that raises does not take back
            // those added before it.
            for_each_pair(pairs, [&w](PyObject* k, PyObject* v) { w.add(k, v); });
          },
          "pairs"_a, "Appends each (key, value) pair of the iterable `pairs`, in order.")
      .def("commit", &PieceWriter::commit,
           "Finishes the pieces, forces them to stable storage and renames the part's\n"
           "directory into place. The writer is then finished.")
      .def("abort", &PieceWriter::abort,
           "Removes the part's temporary directory, unless it has committed.")
      .def("__enter__", [](py::object self) { return self; })
      .def(
          "__exit__",
          [](PieceWriter& w, py::handle type, py::handle, py::handle) {
            // An exception aborts even if the writer is finished, which then does nothing. On a
            // normal end finished() is asked first, because commit() raises on a finished writer.
            if (!type.is_none())
              w.abort();
            else if (!w.finished())
              w.commit();
            return false;
          },
          "Commits when the block ended normally, unless the block committed or aborted\n"
          "the writer itself; aborts when it raised.");
}

}  // namespace pindrel::python
