// pindrel-build [options] DB [INPUT]: builds the database DB from records,
// tab-separated lines or comma-separated values (input/input.h), writing the
// same bytes as `pindrel` for the same records. With --shards N (or
// --shard-size), DB names a set, and a new version of it is built from one
// pass over the input on all cores and committed (pindrel/set_build.h).
//
// It builds in a temporary file of its own beside DB, created exclusively, and
// removes it on every failure and on SIGINT, SIGTERM and SIGHUP, after which
// it dies by that signal; DB is only ever touched by the final rename. It
// checks DB and its directory before reading any input, and reports a fault
// of the input with its line or record and byte offset. Progress goes to
// standard error while that is a terminal, updated where the parser hands a
// batch of records to the threads that write them or refills its buffer, so
// that it costs nothing per record.
//
// The one file is built on threads too: the input is parsed on the main
// thread while worker threads hash the keys and copy the records, as a
// set's build does with one shard, and a thread of its own writes the
// output buffers; the file is byte for byte `pindrel`'s.
//
// One file of some 770 lines: its checks, its progress and its quit_
// routines all share the process's state (the file being built, the
// temporary name that the signal handlers remove), which a split would
// have to hand around through globals of its own.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "input/input.h"
#include "io/files.h"
#include "io/stream.h"
#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/set_build.h"
#include "reader/layout.h"
#include "set/manifest.h"
#include "set/versions.h"
#include "set_build/build_input.h"
#include "set_build/scatter.h"
#include "tool/commit_report.h"
#include "tool/common.h"
#include "tool/exit_status.h"
#include "tool/input_options.h"
#include "tool/watch.h"
#include "writer/dbfile.h"
#include "writer/failure.h"
#include "writer/sink.h"

using namespace pindrel;

namespace {

// As in `pindrel`: system calls cost little beside copying, and the bytes
// parsed are still in the cache when they are written.
constexpr size_t INPUT_BUFFER = size_t{1} << 18;
constexpr size_t OUTPUT_BUFFER = size_t{1} << 18;

constexpr auto OPTIONS = cli::with_input_options(
    std::array<cli::Option, 1>{{{"input", 'i', "FILE", "read FILE, as the INPUT operand does"}}},
    std::array<cli::Option, 10>{{
        {"force", 'f', nullptr,
         "replace DB even if it is no database (build a set in any directory)"},
        {"allow-empty", 0, nullptr,
         "let an input without records empty a database or set that has some"},
        {"shards", 0, "N", "build a new version of the set DB in N shards, on all cores"},
        {"shard-size", 0, "SIZE", "as many shards as take SIZE bytes of input each (a file)"},
        {"shard-function", 0, "NAME",
         "with a set: place keys by fmix32-mulshift (default) or redis-slot"},
        {"jobs", 'j', "J", "with a set: J worker threads (default: one per shard, at least 4)"},
        {"keep", 0, "K", "with a set: keep the K newest versions (default 2)"},
        {"progress", 0, nullptr, "show progress even when standard error is not a terminal"},
        {"quiet", 'q', nullptr, "show nothing but errors"},
        {"verbose", 'v', nullptr, "end with a summary even when standard error is not a terminal"},
    }});

constexpr cli::Command COMMAND = {
    .name = "pindrel-build",
    .usage = "[options] DB [INPUT]",
    .about =
        "Builds the database DB from INPUT, from -i FILE, or from standard input when\n"
        "neither names a file or either is \"-\". The input is the record syntax of\n"
        "pindrel(5) with decimal lengths, or with --tsv or --csv tab- or comma-separated\n"
        "pairs. The database is written to a temporary file beside DB and renamed over DB\n"
        "once it is on stable storage; a failure, or SIGINT, SIGTERM or SIGHUP, removes\n"
        "the temporary file and leaves DB as it was. DB must be missing, empty or a\n"
        "database (--force replaces anything else), and not INPUT itself; an input\n"
        "without records replaces a database that has some only with --allow-empty.\n"
        "\n"
        "With --shards N (or --shard-size SIZE, from the input's size), DB names a set of\n"
        "shards (pindrel(5)): one pass over the input builds a new version of it in N\n"
        "shard databases side by side, and makes it the live one once every shard is on\n"
        "stable storage. A failure or a signal removes the new version and leaves the\n"
        "live one as it was. --shard-function redis-slot places each key by its Redis\n"
        "Cluster slot, a shard being a range of slots (at most 16384 shards), as a\n"
        "cluster of pindrel-serve nodes serves it; a warning says when keys' {hash tags}\n"
        "give a shard more than twice its slots' share of the records.\n"
        "\n"
        "Exit status: 0 when DB was built, 1 for a usage error, a refused DB or bad\n"
        "input, 111 for a system error.",
    .options = OPTIONS,
    .min_operands = 1,
    .max_operands = 2,
};

DbFile db;
Input in;  // the input read on one thread
// Records and input bytes taken so far, counted on the parser's thread.
BuildProgress counts;

std::string db_path;    // DB, as given
std::string temp_path;  // the temporary file, once made (a pattern before)
std::string input_name = "standard input";

// For the signal handlers: the temporary file's name, set once, with the
// signals blocked, as soon as the file exists, and `temp_made` cleared once it
// is renamed or removed.
const char* temp_name = nullptr;
volatile sig_atomic_t temp_made = 0;
// A progress line stands on the terminal without its line feed.
volatile sig_atomic_t progress_shown = 0;

const int FATAL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t fatal_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : FATAL_SIGNALS) sigaddset(&set, sig);
  return set;
}

void block_fatal_signals(bool block) {
  sigset_t set = fatal_signal_set();
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// Removes the temporary file and dies by the same signal, as a shell expects
// of a process it interrupted. Only async-signal-safe calls.
void on_fatal_signal(int sig) {
  if (temp_made) unlink(temp_name);
  if (progress_shown) write_all(2, reinterpret_cast<const unsigned char*>("\n"), 1);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered as the handler returns, the signal being blocked in it
}

// Leaves alone a signal that was ignored when the process started, as under
// nohup.
void catch_fatal_signals() {
  struct sigaction action = {};
  action.sa_handler = on_fatal_signal;
  action.sa_mask = fatal_signal_set();
  for (int sig : FATAL_SIGNALS) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

// --- messages --------------------------------------------------------------

struct Progress {
  bool show = false;      // progress lines on standard error
  bool terminal = false;  // standard error is a terminal: one line, redrawn
  bool summary = false;   // a summary line at the end
  bool size_known = false;
  uint64_t size = 0;  // bytes of input to read, when known
  double start = 0;
  double last = 0;   // when the last line was drawn
  size_t width = 0;  // characters of the line on the terminal
};
Progress progress;

using cli::now;
using cli::write_text;

void write_text(const char* text) {
  write_all(2, reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

// Clears the progress line from the terminal, so that what follows starts on
// a clean line. Allocates nothing: it runs on the way out of memory too.
void progress_clear() {
  if (!progress_shown) return;
  unsigned char blank[64];
  std::memset(blank, ' ', sizeof blank);
  write_text("\r");
  for (size_t left = progress.width; left > 0;) {
    const size_t n = left < sizeof blank ? left : sizeof blank;
    write_all(2, blank, n);
    left -= n;
  }
  write_text("\r");
  progress_shown = 0;
}

// Draws `line`: over the last one on a terminal, else on a line of its own.
void progress_draw(std::string line) {
  if (!progress.terminal) {
    write_text(line + "\n");
    return;
  }
  const size_t drawn = line.size();
  if (drawn < progress.width) line.append(progress.width - drawn, ' ');
  progress.width = drawn;
  write_text("\r" + line);
  progress_shown = 1;
}

// Draws the progress line if the last one is old enough: records and bytes
// so far, the rate, and the share done and time left when the input's size
// is known.
void progress_tick() {
  const double t = now();
  if (t - progress.last < (progress.terminal ? 0.25 : 1.0)) return;
  progress.last = t;
  progress_draw(cli::progress_line("pindrel-build", counts.records.load(), counts.bytes.load(),
                                   t - progress.start, progress.size_known ? progress.size : 0));
}

// Shows what the build does once the input is read, as it begins: no refill
// comes to draw the line, and a large build spends a quarter of its time
// here.
void progress_phase(BuildPhase phase) {
  if (!progress.show) return;
  progress_draw(
      cli::progress_line("pindrel-build", counts.records.load(), counts.bytes.load(), 0, 0, phase));
}

// Ends the process with "pindrel-build: message" and `status`, after removing
// the temporary file. Signals stay blocked from here on, so that no handler
// runs on a half-removed file.
[[noreturn]] void quit_line(const char* message, int status) {
  block_fatal_signals(true);
  progress_clear();
  if (temp_made) unlink(temp_name);
  temp_made = 0;
  write_text("pindrel-build: fatal: ");
  write_text(message);
  write_text("\n");
  std::exit(status);
}

[[noreturn]] void quit(const std::string& message, int status) {
  quit_line(message.c_str(), status);
}

// A usage error, in the words every tool uses.
[[noreturn]] void quit_usage(const std::string& message) {
  cli::usage_error(COMMAND, message);
}

[[noreturn]] void quit_system(const std::string& what, int err) {
  quit(what + ": " + std::strerror(err), EXIT_SYSTEM);
}

// Allocates nothing.
[[noreturn]] void quit_nomem() {
  quit_line("out of memory", EXIT_SYSTEM);
}

// A failure of the write side, in the words the library's Writer uses, with
// DB named where those words name no file.
[[noreturn]] void quit_write(const WriteError& error) {
  const FailureText& t = failure_text(error.failure);
  std::string message = failure_what(error, db_path, temp_path);
  if (t.subject == FailureSubject::kNone) message = db_path + ": " + message;
  if (const char* reason = failure_reason(error)) message += std::string(": ") + reason;
  quit(message, t.callers_fault ? EXIT_USAGE : EXIT_SYSTEM);
}

// --- the pairs -------------------------------------------------------------

// DbFileSink, with the progress line drawn where the parser releases its
// buffer to read more: the one-thread build's.
class BuildSink {
 public:
  BuildSink(DbFile& file, Allocator allocate) : sink_(file, allocate) {}
  bool pair(const unsigned char* key, uint32_t k, const unsigned char* value, uint32_t d) {
    return sink_.pair(key, k, value, d);
  }
  bool begin(uint32_t k, uint32_t d) { return sink_.begin(k, d); }
  bool key(const unsigned char* p, size_t n) { return sink_.key(p, n); }
  bool value(const unsigned char* p, size_t n) { return sink_.value(p, n); }
  bool end() { return sink_.end(); }
  bool release() {
    if (!sink_.release()) return false;
    counts.records.store(dbfile_records(db), std::memory_order_relaxed);
    counts.bytes.store(input_offset(in, in.cur), std::memory_order_relaxed);
    if (progress.show) progress_tick();
    return true;
  }
  const WriteError& error() const { return sink_.error(); }

 private:
  DbFileSink sink_;
};

// The option that reads the input, when the line at fault looks like another
// syntax than `syntax` (`looks_like`, as input_syntax_suggested judges it).
std::string syntax_hint(InputSyntax looks_like, InputSyntax syntax) {
  if (looks_like == syntax) return "";
  switch (looks_like) {
    case InputSyntax::kTsv:
      return " (this looks like tab-separated text: --tsv reads it)";
    case InputSyntax::kCsv:
      return " (this looks like comma-separated values: --csv reads them)";
    case InputSyntax::kRecords:
      break;
  }
  return "";
}

// A fault of the input: where it lies, what was expected there, and the
// option that reads the input when it looks like another format (`in`
// holds the bytes that judge it).
std::string fault_message(const InputError& e, const InputFormat& format, const Input& in) {
  return input_failure_status(e, format.syntax, input_name).message() +
         syntax_hint(input_syntax_suggested(in, e, format.syntax), format.syntax);
}

[[noreturn]] void quit_input(const InputError& e, const InputFormat& format,
                             const BuildSink& sink) {
  if (e.failure == InputFailure::kSink) quit_write(sink.error());
  if (input_fault(e.failure)) quit(fault_message(e, format, in), EXIT_USAGE);
  quit(input_failure_status(e, format.syntax, input_name).message(), EXIT_SYSTEM);
}

// --- the command line ------------------------------------------------------

struct Options {
  InputFormat format;
  std::string db;
  std::string input;  // empty: standard input
  bool show_progress = false, quiet = false, verbose = false;
  bool force = false, allow_empty = false;
  // A set, when shards or shard_size is not 0.
  uint32_t shards = 0, jobs = 0, keep = 0;
  uint64_t shard_size = 0;
  ShardFunction function = ShardFunction::kFmix32Mulshift;
};

Options parse_options(int argc, char** argv) {
  const cli::Args args = cli::parse_args(COMMAND, argc, argv);
  Options o;
  if (const char* input = args.value("input")) o.input = input;
  o.format = cli::input_format_or_quit(COMMAND, args);
  if (const char* name = args.value("shard-function");
      name != nullptr && !shard_function_named(name, &o.function))
    quit_usage(std::string("unknown shard function \"") + name +
               "\": fmix32-mulshift (the default) or redis-slot");
  if (const char* n = args.value("shards"))
    o.shards = static_cast<uint32_t>(
        cli::number_or_quit(COMMAND, "--shards", n, 1, shard_function_max_shards(o.function)));
  if (const char* n = args.value("shard-size"))
    o.shard_size = cli::number_or_quit(COMMAND, "--shard-size", n, 1, UINT64_MAX, true);
  if (const char* n = args.value("jobs"))
    o.jobs = static_cast<uint32_t>(cli::number_or_quit(COMMAND, "--jobs", n, 1, 4096));
  if (const char* n = args.value("keep"))
    o.keep = static_cast<uint32_t>(cli::number_or_quit(COMMAND, "--keep", n, 1, 1000000));
  o.force = args.has("force");
  o.allow_empty = args.has("allow-empty");
  o.show_progress = args.has("progress");
  o.quiet = args.has("quiet");
  o.verbose = args.has("verbose");

  o.db = args.operands[0];
  if (args.operands.size() == 2) {
    if (args.has("input")) quit_usage("the input is named twice, by -i and by an operand");
    o.input = args.operands[1];
  }
  cli::options_exclude(COMMAND, args, "shards", "shard-size");
  cli::option_needs(COMMAND, args, "jobs", {"shards", "shard-size"});
  cli::option_needs(COMMAND, args, "keep", {"shards", "shard-size"});
  cli::option_needs(COMMAND, args, "shard-function", {"shards", "shard-size"});
  cli::options_exclude(COMMAND, args, "quiet", "progress");
  cli::options_exclude(COMMAND, args, "quiet", "verbose");
  if (o.db.empty()) quit_usage("the database's name is empty");
  if (o.db == "-")
    quit_usage("the database must be a named file, not '-' (./- names a file called -)");
  return o;
}

// --- what DB is, before any input is read ----------------------------------

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refuses DB when it is `input_fd`'s file (standard input's, or INPUT's opened).
void refuse_input_as_db(const Options& o, int input_fd) {
  struct stat db_st, in_st;
  if (stat(o.db.c_str(), &db_st) != 0 || fstat(input_fd, &in_st) != 0 || !same_file(db_st, in_st))
    return;
  quit(db_path + ": " +
           (input_fd == 0 ? "DB is the file on standard input" : "DB is INPUT itself") +
           ", refusing to replace it: name a new DB",
       EXIT_USAGE);
}

// Whether INPUT, as named, looks like the database the user meant to build:
// missing, a database, or named like one.
bool input_looks_like_db(const Options& o) {
  if (o.input.empty() || o.input == "-") return false;
  struct stat st;
  if (stat(o.input.c_str(), &st) != 0) return errno == ENOENT;
  return o.input.ends_with(".db") || (S_ISREG(st.st_mode) && Database::open(o.input).ok());
}

// A build replaces DB only when DB is missing, an empty file (as mktemp(1)
// and touch(1) leave one, which sqlite3 too takes for an empty database) or a
// file that opens as a pindrel database, unless --force; never when DB is
// INPUT. A directory is refused as ever.
void check_db(const Options& o) {
  struct stat st;
  if (stat(o.db.c_str(), &st) != 0)
    return;  // a new file, or the temporary file's creation says why not
  if (S_ISDIR(st.st_mode)) {
    struct stat current;
    const bool set = lstat((o.db + "/" + SET_CURRENT).c_str(), &current) == 0;
    quit(std::string("unable to build ") + db_path + ": " + std::strerror(EISDIR) +
             (set ? " (a set: --shards N builds a new version of it)" : ""),
         EXIT_SYSTEM);
  }
  if (!o.input.empty() && o.input != "-") {
    struct stat in_st;
    if (stat(o.input.c_str(), &in_st) == 0 && same_file(st, in_st))
      quit(db_path + ": DB is INPUT itself, refusing to replace it: name a new DB", EXIT_USAGE);
  }
  if (o.force || (S_ISREG(st.st_mode) && st.st_size == 0)) return;
  std::string what = "not a regular file";
  if (S_ISREG(st.st_mode)) {
    const Result<Database> opened = Database::open(o.db);
    if (opened.ok()) return;
    const Status& why = opened.status();
    what = why.code() == ErrorCode::kCorrupt ? "not a pindrel database"
           : why.error_number() != 0
               ? std::string("unable to read it to check that it is a pindrel database (") +
                     std::strerror(why.error_number()) + ")"
               : "unable to check that it is a pindrel database (" + why.message() + ")";
  }
  std::string fix = "name a new DB, or give --force";
  if (S_ISREG(st.st_mode) && input_looks_like_db(o))
    fix = "did you mean pindrel-build [options] " + o.input + " " + o.db +
          " (DB first, then INPUT)? --force replaces it";
  quit(db_path + ": " + what + ", refusing to replace it: " + fix, EXIT_USAGE);
}

// Whether the directory `path` is a set's, or may become one: empty, or
// holding an entry that only a set's directory holds (CURRENT, a version, a
// version another build is beginning). A directory that cannot be read
// counts as one: the build then says why it cannot use it.
bool set_directory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return true;
  bool empty = true, set = false;
  while (const struct dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    if (set_dir_entry(name)) set = true;
  }
  closedir(dir);
  return empty || set;
}

// A set is built in a new directory, an empty one or a set's; in any other
// directory only with --force, and never in place of a file.
void check_set(const Options& o) {
  struct stat st;
  if (stat(o.db.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode))
    quit(db_path + ": not a set's directory: " + std::strerror(ENOTDIR) +
             ": name a new or existing set, or leave out --shards to build one database",
         EXIT_USAGE);
  if (!o.force && !set_directory(o.db))
    quit(db_path +
             ": a directory that is not a set, refusing to build a set in it: name a new or empty "
             "directory, or give --force",
         EXIT_USAGE);
}

// The records of the database at `path`: 0 when it does not open as one.
uint64_t database_records(const std::string& path) {
  const Result<Database> opened = Database::open(path);
  if (!opened.ok()) return 0;
  const uint64_t tables = opened->file_size() - Layout(*opened).records_end();
  return tables / (uint64_t{SLOTS_PER_RECORD} * SLOT_SIZE);
}

// Says that the records come from the terminal, and how to end them: a
// build that waits silently looks hung.
void say_if_reading_a_terminal(const Options& o, int fd) {
  if (!o.quiet && isatty(fd) != 0)
    write_text(
        "pindrel-build: reading records from the terminal; type Ctrl-D at the start of a "
        "line to end them\n");
}

// --- one file --------------------------------------------------------------

// Worker threads beside the parser's: worker 0 copies every record into the
// file and hands its entry to the index (a Scatter of one shard routes every
// record to it), the other hashes the keys. With one worker doing both, 10
// million records of 16/32 bytes took 1.14 times as long (farm-bench, 7
// pairs, median).
constexpr uint32_t FILE_JOBS = 2;

// Threads that build the tables while the main thread writes them, from
// TABLE_THREADS_FROM records on. Alone, the main thread took 0.25 s for the
// tables of 10 million records of 16/32 bytes, and the whole build 1.09
// times as long (farm-bench, 11 pairs, median); below some 100,000 records
// the tables take a millisecond or two, less than waking threads on a busy
// machine (0.1 s at 5,000 records, under a load of twice the cores).
constexpr uint32_t TABLE_THREADS = 3;
constexpr uint32_t TABLE_THREADS_FROM = 131072;

// Output buffers for the thread that writes the file, beside the one being
// filled (by worker 0 on threads, else by the parser). On threads write(2)
// took 0.46 s of worker 0's 0.73, the build's longest step (10 million
// records of 16/32 bytes, tmpfs); with the thread the build took 0.82 of
// the time, and as long as without it with every core busy (farm-bench, 9
// pairs each).
constexpr size_t WRITE_BEHIND_SPARES = 8;

// The least input that is parsed beside threads that write it: below it
// one thread is as fast, and no thread waits on another.
constexpr uint64_t THREADS_FROM_BYTES = uint64_t{1} << 20;

// Parses the mapped input on this thread and writes its records into `db`
// on FILE_JOBS worker threads: a Scatter (set_build/scatter.h) with the one
// file as its only shard, which gives the bytes `pindrel` gives. The
// progress line is drawn where the parser hands a batch over. Returns false,
// having read nothing, when the threads or their memory cannot be had; else
// the input bytes read in *bytes. A failure ends the process.
bool parse_into_file(const Options& o, BuildInput& source, uint64_t* bytes) {
  ScatterOptions scatter;
  scatter.shards = 1;
  scatter.jobs = FILE_JOBS;
  scatter.file = &db;
  scatter.file_path = db_path;
  scatter.file_temp = temp_path;
  scatter.input_size = source.size;
  if (progress.show) scatter.tick = [] { progress_tick(); };
  // The signals are this thread's alone: its handler's and quit_'s.
  block_fatal_signals(true);
  Result<std::unique_ptr<Scatter>> started =
      Scatter::start(scatter, source.in, source.mode, &counts);
  block_fatal_signals(false);
  if (!started.ok()) return false;
  std::unique_ptr<Scatter> sink = std::move(*started);
  InputError fault;
  const Status parsed = build_input_parse(source, o.format, *sink, &fault);
  *bytes = input_offset(source.in, source.in.cur);
  if (!parsed.ok()) {
    if (const WriteError written = sink->file_error(); !written.ok()) quit_write(written);
    if (!fault.ok())
      quit(parsed.message() +
               syntax_hint(build_input_fault(source, o.format.syntax, fault).looks_like,
                           o.format.syntax),
           EXIT_USAGE);
    quit(parsed.message(), EXIT_SYSTEM);
  }
  sink.reset();
  return true;
}

// Parses the input and copies its records into `db` on this thread, as
// `pindrel` does, while the writer thread writes them (0.82 of the time
// without it, from cat of 10 million records of 16/32 bytes: farm-bench, 9
// pairs): for an input that is not a file (a pipe, a terminal), whose writer
// sets the pace, and a file that cannot be mapped. Returns the input bytes
// read; a failure ends the process.
uint64_t parse_on_one_thread(const Options& o, int fd) {
  if (!input_open(in, fd, INPUT_BUFFER)) quit_nomem();
  BuildSink sink(db, std::malloc);
  InputError parsed = input_parse(in, o.format, sink);
  if (!parsed.ok()) quit_input(parsed, o.format, sink);
  counts.records.store(dbfile_records(db));
  counts.bytes.store(input_offset(in, in.cur));
  return input_offset(in, in.cur);
}

// The records of a regular file of a MiB or more, mapped, go to threads; any
// other input, a file that cannot be mapped and one for whose threads there
// is no room are read on one.
uint64_t parse_input(const Options& o, int fd) {
  // On either path; without its thread the records are written where they
  // are copied. The signals stay this thread's.
  block_fatal_signals(true);
  dbfile_write_behind(db, WRITE_BEHIND_SPARES);
  block_fatal_signals(false);
  struct stat st;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 &&
      static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(at) + THREADS_FROM_BYTES) {
    BuildInput source;
    uint64_t bytes = 0;
    const bool mapped = build_input_open(source, fd, {.name = input_name}).ok() &&
                        source.mode == ScatterInput::kMapped;
    const bool done = mapped && parse_into_file(o, source, &bytes);
    build_input_close(source);
    if (done) return bytes;
    if (lseek(fd, at, SEEK_SET) != at) quit_system("unable to read " + input_name, errno);
  }
  return parse_on_one_thread(o, fd);
}

// --- a set ------------------------------------------------------------------

// Builds a new version of the set DB from one pass over the input and
// commits it. From here on the watcher thread takes the signals: until the
// commit begins, one removes the new version directory.
int build_set(const Options& o, int fd) {
  uint32_t shards = o.shards;
  if (o.shard_size != 0) {
    if (!progress.size_known)
      quit_usage("--shard-size needs an input of known size, a file: give --shards instead");
    shards = set_shards_for_size(progress.size, o.shard_size);
    if (const uint32_t most = shard_function_max_shards(o.function); shards > most)
      quit_usage("--shard-size " + std::to_string(o.shard_size) + " gives " +
                 std::to_string(shards) + " shards, more than the " + std::to_string(most) +
                 " of the " + shard_function_name(o.function) + " shard function");
  }
  SetBuildOptions b;
  b.shards = shards;
  b.function = o.function;
  b.jobs = o.jobs != 0 ? o.jobs : set_build_jobs(shards);
  b.keep = o.keep != 0 ? o.keep : 2;
  b.format = o.format;
  b.input_name = input_name;
  BuildProgress counts;
  b.progress = &counts;
  b.claimed = cli::watch_claim;
  // An input without records empties a set that has some only when asked.
  std::string refusal;
  b.before_commit = [&](uint64_t records) {
    const std::string live = set_live_name(db_path);
    if (records > 0 || o.allow_empty || live.empty()) return Status();
    Result<Set> set = Set::open(db_path);
    uint64_t held = 0;
    if (set.ok()) {
      const std::shared_ptr<const SetVersion> v = set->pin();
      for (uint32_t i = 0; i < v->shard_count(); ++i) held += v->shard_records(i);
      if (held == 0) return Status();
    }
    refusal = input_name + " holds no records, and the live version of " + db_path + " (" + live +
              ") " +
              (set.ok() ? "holds " + std::to_string(held)
                        : "cannot be read to count its records (" + set.status().message() + ")") +
              ": give --allow-empty to publish an empty version";
    return Status::error(ErrorCode::kInvalidUse, refusal);
  };
  cli::watch_start({.name = "pindrel-build",
                    .progress = &counts,
                    .size = progress.size_known ? progress.size : 0,
                    .show = progress.show});
  SetBuildResult result;
  const Status s = set_build(db_path, fd, b, &result);
  cli::watch_progress_end();
  if (result.input.found)
    quit(s.message() + syntax_hint(result.input.looks_like, o.format.syntax), EXIT_USAGE);
  if (!refusal.empty()) quit(refusal, EXIT_USAGE);
  if (!s.ok()) quit(db_path + ": " + s.message(), EXIT_SYSTEM);
  cli::commit_report_write("pindrel-build", result.version_dir, result.manifest, result.commit);
  if (progress.summary) {
    uint64_t records = 0, bytes = 0;
    for (const ManifestShard& m : result.manifest.shards) {
      records += m.records;
      bytes += m.size;
    }
    write_text("pindrel-build: " + result.version_dir + ": " + std::to_string(shards) +
               " shards, " + std::to_string(records) + " records, " +
               std::to_string(result.input_bytes) + " input bytes, " + std::to_string(bytes) +
               " database bytes, " + cli::printed("%.2f s", now() - progress.start) + "\n");
  }
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_new_handler([] { quit_nomem(); });
  const Options options = parse_options(argc, argv);
  db_path = options.db;
  // A closed standard error or a file size limit must fail like any write,
  // and be cleaned up after, rather than kill the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  catch_fatal_signals();

  const bool set = options.shards != 0 || options.shard_size != 0;
  if (set) {
    check_set(options);
  } else {
    check_db(options);
  }
  int fd = 0;
  if (!options.input.empty() && options.input != "-") {
    input_name = options.input;
    fd = open(options.input.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) quit_system("unable to open " + input_name, errno);
  }
  struct stat st;
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) quit_system("unable to read " + input_name, EISDIR);
    progress.size_known = cli::input_bytes_left(fd, st, &progress.size);
  }
  if (!set) refuse_input_as_db(options, fd);

  const bool terminal = isatty(2) != 0;
  progress.terminal = terminal;
  progress.show = !options.quiet && (options.show_progress || terminal);
  progress.summary = !options.quiet && (options.verbose || terminal);
  progress.start = progress.last = now();
  if (set) {
    say_if_reading_a_terminal(options, fd);
    return build_set(options, fd);
  }

  // DB's directory, before any input is read: a missing or read-only one
  // fails the temporary file's creation, which comes next.
  temp_path = db_path + ".tmp-XXXXXXXX";  // named in messages until the real name is known
  block_fatal_signals(true);
  WriteError created = dbfile_create_beside(db, options.db.c_str(), &temp_path, OUTPUT_BUFFER);
  if (dbfile_owns_temp(db)) {
    temp_name = temp_path.c_str();  // temp_path is not changed again
    temp_made = 1;
  }
  block_fatal_signals(false);
  if (!created.ok()) quit_write(created);
  // What killed builds left beside DB: a file of any size, which no other
  // run would ever remove.
  for (const AbandonedTemp& t : dbfile_remove_abandoned(options.db.c_str())) {
    if (!options.quiet)
      write_text("pindrel-build: removed " + t.path + " (" + std::to_string(t.size) +
                 " bytes), left by a build that did not finish\n");
  }
  say_if_reading_a_terminal(options, fd);
  const uint64_t input_bytes = parse_input(options, fd);
  if (dbfile_records(db) == 0 && !options.allow_empty) {
    if (const uint64_t held = database_records(options.db); held > 0)
      quit(input_name + " holds no records, and " + db_path + " holds " + std::to_string(held) +
               ": give --allow-empty to make it an empty database",
           EXIT_USAGE);
  }

  progress_phase(BuildPhase::kTables);
  if (WriteError e = dbfile_write_tables(
          db, std::malloc, dbfile_records(db) >= TABLE_THREADS_FROM ? TABLE_THREADS : 1);
      !e.ok())
    quit_write(e);
  progress_phase(BuildPhase::kSync);
  if (WriteError e = dbfile_sync(db); !e.ok()) quit_write(e);
  // From the rename on, DB holds the new database: an interruption now would
  // report a failure that did not happen, so the signals wait until exit,
  // which discards them.
  block_fatal_signals(true);
  WriteError committed = dbfile_commit(db, options.db.c_str(), temp_path.c_str());
  if (committed.failure == WriteFailure::kRename) quit_write(committed);
  temp_made = 0;
  if (!committed.ok()) quit_write(committed);
  progress_clear();

  if (progress.summary) {
    write_text("pindrel-build: " + db_path + ": " + std::to_string(dbfile_records(db)) +
               " records, " + std::to_string(input_bytes) + " input bytes, " +
               std::to_string(dbfile_size(db)) + " database bytes, " +
               cli::printed("%.2f s", now() - progress.start) + "\n");
  }
  return EXIT_OK;
}
