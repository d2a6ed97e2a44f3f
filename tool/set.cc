// pindrel-set begin|split|build|commit: the steps of a set build as commands
// of their own, for a scheduler (GNU parallel, Slurm, a shell loop) to run
// wherever the version directory can be reached. Each step is safe to run
// again after a failure or a kill, and none touches the live version until
// commit switches CURRENT. pindrel-set list and rollback show the versions
// and switch back to an older one.
//
//   v=$(pindrel-set begin --shards 8 SET)
//   pindrel-set split "$v" 0 part0.records      # once per part, any order
//   pindrel-set build "$v" 3                    # once per shard, after every split
//   pindrel-set commit "$v"
//   pindrel-set list SET
//   pindrel-set rollback SET                    # back to the version before

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pindrel/set_build.h"
#include "set/manifest.h"
#include "set_build/build_file.h"
#include "set_build/commit.h"
#include "tool/commit_report.h"
#include "tool/common.h"
#include "tool/forms.h"
#include "tool/input_options.h"
#include "tool/watch.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

// Shared by every Command below, so each step reports under the program's name while its usage
// line shows the step.
constexpr const char* NAME = "pindrel-set";

// The table cannot mark an option as required, so run_begin checks for --shards itself.
constexpr Option BEGIN_OPTIONS[] = {
    {"shards", 'n', "N", "the number of shards, 1 to 65536 (needed)"}};
constexpr Command BEGIN = {
    .name = NAME,
    .usage = "begin --shards N SET",
    .about =
        "Claims the next version directory of the set SET (created if missing) for a\n"
        "build of N shards and prints its path. The live version is not touched.",
    .options = BEGIN_OPTIONS,
    .min_operands = 1,
    .max_operands = 1,
};

// with_input_options joins the options shared by tools that read input to the ones given here.
// run_split reads the shared part back through input_format_or_quit.
constexpr auto SPLIT_OPTIONS = with_input_options(
    std::array<Option, 0>{},
    std::array<Option, 3>{{
        {"jobs", 'j', "J", "worker threads (default: one per shard, 4 to the processors)"},
        {"progress", 0, nullptr, "show progress even when standard error is not a terminal"},
        {"quiet", 'q', nullptr, "show nothing but errors"},
    }});
// Two operands are needed, and the third, INPUT, may be left out to read standard input.
constexpr Command SPLIT = {
    .name = NAME,
    .usage = "split [options] VERSION_DIR PART [INPUT]",
    .about =
        "Splits INPUT (standard input when absent or \"-\"), part number PART of the\n"
        "build, into one piece per shard in VERSION_DIR/pieces/part-PART, each in the\n"
        "record syntax. Input formats as pindrel-build(1) reads them. Running it again\n"
        "replaces the part's pieces.",
    .options = SPLIT_OPTIONS,
    .min_operands = 2,
    .max_operands = 3,
};

// A guard against building too early: a scheduler that knows the number of parts can have the
// build fail if a split is missing.
constexpr Option BUILD_OPTIONS[] = {{"parts", 'p', "P", "fail unless exactly P parts were split"}};
constexpr Command BUILD = {
    .name = NAME,
    .usage = "build [--parts P] VERSION_DIR SHARD",
    .about =
        "Builds shard SHARD of VERSION_DIR from its pieces of every part, in part order,\n"
        "into VERSION_DIR/shard-SHARD.db. Run it once every split has finished.",
    .options = BUILD_OPTIONS,
    .min_operands = 2,
    .max_operands = 2,
};

// K counts the version being committed, so --keep 1 keeps no older version to roll back to, while
// the default of 2 keeps one. The default itself is set in run_commit.
constexpr Option COMMIT_OPTIONS[] = {
    {"keep", 'k', "K", "keep the K newest versions, this one included (default 2)"}};
constexpr Command COMMIT = {
    .name = NAME,
    .usage = "commit [--keep K] VERSION_DIR",
    .about =
        "Checks that every shard of VERSION_DIR is there and is a database, writes its\n"
        "manifest, makes it the set's live version (CURRENT) and removes older versions\n"
        "beyond K, the pieces and what killed steps left behind.",
    .options = COMMIT_OPTIONS,
    .min_operands = 1,
    .max_operands = 1,
};

// The flag changes the form of the output alone: run_list gathers the same facts for both.
constexpr Option LIST_OPTIONS[] = {{"json", 0, nullptr, "one JSON array, an object a version"}};
constexpr Command LIST = {
    .name = NAME,
    .usage = "list [--json] SET",
    .about =
        "Lists the versions of the set SET, one line each under a heading: its name,\n"
        "whether it is live (CURRENT names it) and complete (its MANIFEST is there),\n"
        "its shards, records and bytes, and its age ([[DD-]HH:]MM:SS since it was\n"
        "committed, or begun). An incomplete version is a build still running, or one\n"
        "that died; \"damaged\" is a MANIFEST that does not parse.",
    .options = LIST_OPTIONS,
    .min_operands = 1,
    .max_operands = 1,
};

// The second operand is optional; without it run_rollback asks set_rollback_target for the
// version.
constexpr Command ROLLBACK = {
    .name = NAME,
    .usage = "rollback SET [VERSION]",
    .about =
        "Makes an older version of the set SET live again: VERSION (its name, such as\n"
        "v00000006, or its number), or by default the newest complete version older\n"
        "than the live one. The version is first checked whole, as pindrel-verify\n"
        "checks it; then CURRENT is switched to it, durably. The version that was live\n"
        "stays, and the next build numbers its version above it. Prints the path of\n"
        "the version made live.",
    .options = {},
    .min_operands = 1,
    .max_operands = 2,
};

// Describes the program as a whole, for a call that names no known step. It accepts no operands,
// because main hands every known step to its own Command first.
constexpr Command TOP = {
    .name = NAME,
    .usage = "begin|split|build|commit|list|rollback [options] ...",
    .about =
        "The steps of building a set of shards, each a command of its own:\n"
        "  pindrel-set begin --shards N SET       claims a version directory, prints it\n"
        "  pindrel-set split VERSION_DIR PART [INPUT]   one input part into pieces\n"
        "  pindrel-set build VERSION_DIR SHARD    one shard from its pieces\n"
        "  pindrel-set commit VERSION_DIR         makes the version live\n"
        "and the versions of a set:\n"
        "  pindrel-set list SET                   one line per version\n"
        "  pindrel-set rollback SET [VERSION]     makes an older version live again\n"
        "pindrel-set COMMAND --help says more. pindrel-build --shards N SET does the\n"
        "steps on this machine in one pass.",
    .options = {},
    .min_operands = 0,
    .max_operands = 0,
};

// Ends the progress display before the message is written, so the two do not mix. Misuse by the
// caller exits with EXIT_USAGE and other failures with EXIT_SYSTEM, which lets a script tell them
// apart. Steps that never called watch_start come through here too, so watch_progress_end has to
// accept that.
[[noreturn]] void quit(const Command& command, const Status& s) {
  watch_progress_end();
  fatal(command, s.message(), s.code() == ErrorCode::kInvalidUse ? EXIT_USAGE : EXIT_SYSTEM);
}

// Standard output gets the path and a newline, nothing more, because the caller captures it for
// the later steps. set_begin returns a number, which set_version_dir turns into that path.
int run_begin(int argc, char** argv) {
  Args args = parse_args(BEGIN, argc, argv);
  if (!args.has("shards")) usage_error(BEGIN, "--shards N is needed");
  const uint32_t shards = number_or_quit(BEGIN, "--shards", args.value("shards"), 1, MAX_SHARDS);
  Result<uint64_t> version = set_begin(args.operands[0], shards);
  if (!version.ok()) quit(BEGIN, version.status());
  out(BEGIN, set_version_dir(args.operands[0], *version) + "\n");
  out_flush(BEGIN);
  return EXIT_OK;
}

// Checks the arguments and the version directory before opening the input, then lets set_split do
// the work while the watcher reports on it through a shared BuildProgress.
int run_split(int argc, char** argv) {
  Args args = parse_args(SPLIT, argc, argv);
  options_exclude(SPLIT, args, "quiet", "progress");
  SetSplitOptions options;
  options.format = input_format_or_quit(SPLIT, args);
  const std::string version_dir = args.operands[0];
  // Parts are numbered from 0 and MAX_PARTS itself is allowed, so a build can have MAX_PARTS + 1
  // of them; run_build's bound for --parts relies on this.
  const uint32_t part =
      static_cast<uint32_t>(number_or_quit(SPLIT, "PART", args.operands[1], 0, MAX_PARTS));
  // The shard count comes from the version directory, where begin fixed it, so splits run on
  // different machines agree on it without an option.
  Result<uint32_t> shards = set_build_shard_count(version_dir);
  if (!shards.ok()) quit(SPLIT, shards.status());
  // A given --jobs is taken as it is, from 1 to 1024; otherwise the count follows from the number
  // of shards.
  options.jobs =
      args.has("jobs")
          ? static_cast<uint32_t>(number_or_quit(SPLIT, "--jobs", args.value("jobs"), 1, 1024))
          : set_build_jobs(*shards);

  std::string input_name = "standard input";
  int fd = 0;
  // With INPUT absent or "-", descriptor 0 and the name "standard input" stay in place, and the
  // rest of the function treats both cases alike.
  if (args.operands.size() == 3 && args.operands[2] != "-") {
    input_name = args.operands[2];
    // O_NOCTTY keeps a terminal named as INPUT from becoming the controlling one, and O_CLOEXEC
    // keeps the descriptor out of programs this process might execute.
    fd = open(input_name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) fatal(SPLIT, "unable to open " + input_name + ": " + std::strerror(errno));
  }
  struct stat st;
  uint64_t size = 0;  // not known
  if (fstat(fd, &st) == 0) {
    // Opening a directory for reading succeeds, so it has to be caught here to give a clear
    // message. Standard input redirected from a directory is caught the same way.
    if (S_ISDIR(st.st_mode))
      fatal(SPLIT, "unable to read " + input_name + ": " + std::strerror(EISDIR));
    // Sets size for the progress display. If fstat failed, size stays 0 and the split goes on
    // without it.
    input_bytes_left(fd, st, &size);
  }

  // Both set_split and the watcher get a pointer to this local, so it has to outlive their use of
  // it. That is why the display is ended before the function returns, here or through quit.
  BuildProgress progress;
  options.input_name = input_name;
  options.progress = &progress;
  options.claimed = watch_claim;
  // --quiet hides progress and --progress forces it; with neither, it shows when standard error is
  // a terminal. The two cannot meet, as options_exclude has refused the pair.
  watch_start({.name = NAME,
               .progress = &progress,
               .size = size,
               .show = !args.has("quiet") && (args.has("progress") || isatty(2) != 0)});
  // A fault of the input is the caller's, as a usage error is.
  if (Status s = set_split(version_dir, part, fd, options); !s.ok()) quit(SPLIT, s);
  watch_progress_end();
  return EXIT_OK;
}

// Builds one shard and prints nothing on success, so the exit status is the scheduler's sign that
// it is done.
int run_build(int argc, char** argv) {
  Args args = parse_args(BUILD, argc, argv);
  // Shards are numbered from 0, so the largest number is one below MAX_SHARDS. Whether the shard
  // exists in this build is not checked here, where the build's own count is not read.
  const uint32_t shard =
      static_cast<uint32_t>(number_or_quit(BUILD, "SHARD", args.operands[1], 0, MAX_SHARDS - 1));
  // 0 stands for "not given"; it cannot be typed, since the least value accepted is 1. The upper
  // bound is a count where PART is an index, hence the + 1, widened to 64 bits first so that it
  // cannot wrap.
  const uint32_t parts =
      args.has("parts") ? static_cast<uint32_t>(number_or_quit(
                              BUILD, "--parts", args.value("parts"), 1, uint64_t{MAX_PARTS} + 1))
                        : 0;
  // Started without progress, size or display, since watch_claim is handed to the build below and
  // this step has no progress to show.
  watch_start({});
  if (Status s = set_build_shard(args.operands[0], shard, parts, watch_claim); !s.ok())
    quit(BUILD, s);
  return EXIT_OK;
}

// Leaves the checks, the switch and the cleanup to set_commit, then prints what it reports. A
// failure goes to quit, so a report is written just for a commit that succeeded.
int run_commit(int argc, char** argv) {
  Args args = parse_args(COMMIT, argc, argv);
  const uint32_t keep =
      args.has("keep")
          ? static_cast<uint32_t>(number_or_quit(COMMIT, "--keep", args.value("keep"), 1, 1000000))
          : 2;
  // set_commit fills both, but only the report is used here.
  Manifest manifest;
  SetCommitReport report;
  if (Status s = set_commit(args.operands[0], keep, &manifest, &report); !s.ok()) quit(COMMIT, s);
  commit_report_write(NAME, args.operands[0], report);
  return EXIT_OK;
}

// "[[DD-]HH:]MM:SS", as ps(1) gives an elapsed time.
std::string age_text(int64_t seconds) {
  // A time ahead of this machine's clock, as another host may have written, shows as 00:00 instead
  // of a negative age.
  if (seconds < 0) seconds = 0;
  char text[48];
  // 93784 seconds give d = 1, h = 26 % 24 = 2, m = 1563 % 60 = 3 and s = 4, printed as
  // "1-02:03:04". The type is long long to match %lld whatever int64_t is on the platform.
  const long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                  s = seconds % 60;
  if (d > 0) {
    std::snprintf(text, sizeof text, "%lld-%02lld:%02lld:%02lld", d, h, m, s);
  } else if (h > 0) {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", h, m, s);
  } else {
    // Minutes are printed even when zero, so 59 seconds read "00:59".
    std::snprintf(text, sizeof text, "%02lld:%02lld", m, s);
  }
  return text;
}

// Gathers the facts of all versions first and prints after, as JSON or as a table, so a failure to
// read the set leaves no partial list on standard output.
int run_list(int argc, char** argv) {
  Args args = parse_args(LIST, argc, argv);
  const std::string& set_dir = args.operands[0];
  Result<std::vector<SetVersionFacts>> versions = set_describe_versions(set_dir);
  if (!versions.ok()) quit(LIST, versions.status());
  // Read once, so that the ages in one listing are measured from the same moment.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (args.has("json")) {
    std::string s = "[";
    for (const SetVersionFacts& v : *versions) {
      // The record and byte counts mean something just for a complete version; null keeps an
      // unfinished one from looking like an empty one.
      auto count = [&](uint64_t n) { return v.complete ? std::to_string(n) : "null"; };
      // The text starts as "[", so a size above 1 means an object came before and a comma is due.
      // A set without versions gives "[]". The shard count is tested on its own value instead of
      // v.complete, so a build still running can show it.
      s += std::string(s.size() > 1 ? ", " : "") + "{\"version\": \"" + set_version_name(v.number) +
           "\", \"live\": " + (v.live ? "true" : "false") +
           ", \"complete\": " + (v.complete ? "true" : "false") +
           ", \"damaged\": " + (v.damaged ? "true" : "false") +
           ", \"shards\": " + (v.shards ? std::to_string(v.shards) : "null") +
           ", \"records\": " + count(v.records) + ", \"bytes\": " + count(v.bytes) +
           ", \"age_seconds\": " + std::to_string(now > v.time ? now - v.time : 0) + "}";
    }
    out(LIST, s + "]\n");
  } else {
    // The heading is the first row, so it is printed even when the set has no versions.
    std::vector<std::vector<std::string>> rows = {
        {"version", "live", "complete", "shards", "records", "bytes", "age"}};
    for (const SetVersionFacts& v : *versions) {
      auto count = [&](uint64_t n) { return v.complete ? std::to_string(n) : "-"; };
      // Seven cells in the order of the heading; a new column has to be added in both places.
      // "damaged" replaces "no" for a version that is not complete, so scripts should read the two
      // JSON fields instead.
      rows.push_back({set_version_name(v.number), v.live ? "yes" : "no",
                      v.complete ? "yes" : (v.damaged ? "damaged" : "no"),
                      v.shards ? std::to_string(v.shards) : "-", count(v.records), count(v.bytes),
                      age_text(now - v.time)});
    }
    out(LIST, text_columns(rows));
  }
  out_flush(LIST);
  return EXIT_OK;
}

// Settles on a version number, from the operand or from set_rollback_target, and gives it to
// set_rollback, which checks and switches. Its failures are sorted before was_live is looked at.
int run_rollback(int argc, char** argv) {
  Args args = parse_args(ROLLBACK, argc, argv);
  const std::string& set_dir = args.operands[0];
  uint64_t version = 0;
  if (args.operands.size() == 2) {
    const std::string& given = args.operands[1];
    if (!set_version_number(given, &version)) {
      // Tried when the operand is not in the form of a version name. At most 18 digits, and digits
      // alone, mean stoull can neither overflow nor throw. "6" gives 6, while "0" and "six" both
      // give 0 and are refused below.
      const bool digits = !given.empty() && given.size() <= 18 &&
                          given.find_first_not_of("0123456789") == std::string::npos;
      version = digits ? std::stoull(given) : 0;
      if (version == 0)
        usage_error(
            ROLLBACK,
            "VERSION is a version's name, such as v00000006, or its number, not '" + given + "'");
    }
  } else {
    Result<uint64_t> target = set_rollback_target(set_dir);
    if (!target.ok()) quit(ROLLBACK, target.status());
    version = *target;
  }
  // Left unset here, so it may be read just after set_rollback has succeeded, below both failure
  // checks.
  bool was_live;
  const Status s = set_rollback(set_dir, version, &was_live);
  const std::string dir = set_version_dir(set_dir, version);
  // A version that fails its check gets EXIT_NO, apart from the statuses quit uses, so a script
  // can tell a damaged version from a call that could not be carried out.
  if (s.code() == ErrorCode::kCorrupt) fatal(ROLLBACK, "not rolled back: " + s.message(), EXIT_NO);
  if (!s.ok()) quit(ROLLBACK, s);
  // Rolling back to the live version is no failure: a notice is written, the path is still printed
  // and the status is EXIT_OK, so repeating the command does no harm to a script.
  if (was_live) write_text(std::string(NAME) + ": " + dir + " is the live version already\n");
  out(ROLLBACK, dir + "\n");
  out_flush(ROLLBACK);
  return EXIT_OK;
}

}  // namespace

// Hands over to the step named by the first argument. Each one gets argv moved up by one, so the
// step's name sits where parse_args expects the program's.
int main(int argc, char** argv) {
  exit_on_out_of_memory(NAME);
  if (argc >= 2) {
    const std::string step = argv[1];
    if (step == "begin") return run_begin(argc - 1, argv + 1);
    if (step == "split") return run_split(argc - 1, argv + 1);
    if (step == "build") return run_build(argc - 1, argv + 1);
    if (step == "commit") return run_commit(argc - 1, argv + 1);
    if (step == "list") return run_list(argc - 1, argv + 1);
    if (step == "rollback") return run_rollback(argc - 1, argv + 1);
    // A word that is no step is reported by name; an empty argument or one starting with "-" goes
    // on to parse_args, which deals with the options of the program itself.
    if (!step.empty() && step[0] != '-') usage_error(TOP, "unknown step '" + step + "'");
  }
  parse_args(TOP, argc, argv);  // --help, --version, or the usage line
  // Reached when parse_args returns, as for a call without arguments: no step was named, so that
  // is a usage error.
  usage_error(TOP);
}
