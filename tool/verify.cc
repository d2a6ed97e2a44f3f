// pindrel-verify DB: checks every invariant of the format, and of a set.

#include <string>

#include "common.h"
#include "pindrel/set.h"
#include "source.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

constexpr Command COMMAND = {
    .name = "pindrel-verify",
    .usage = "DB",
    .about =
        "Checks every invariant of the file format: header, records, tables and the probe\n"
        "order of every key. Prints \"ok: N records\" and exits 0, or prints the first fault\n"
        "with its offset and exits 100.\n"
        "\n"
        "DB is a database file, or a directory: a set, whose CURRENT names the version read,\n"
        "or one version of a set. For a set, also each shard file against the manifest (size,\n"
        "record count, XXH3-64 checksum) and every key against the shard that holds it:\n"
        "\"ok: N records in S shards\", or the first fault, naming the shard's file.",
    .options = {},
    .min_operands = 1,
    .max_operands = 1,
};

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(COMMAND.name);
  Args args = parse_args(COMMAND, argc, argv);
  // Not open_or_quit: corruption found while opening is a verdict to print, like corruption found
  // by verify().
  Result<Source> source = Source::open(args.operands[0]);
  // A failed open becomes a failed count, so both stages report through the same branches below.
  Result<uint64_t> records = source.ok() ? source->verify() : Result<uint64_t>(source.status());
  if (records.ok()) {
    std::string ok = "ok: " + std::to_string(*records) + " records";
    // An ok count implies that the open succeeded, so source holds a value here.
    if (const SetVersion* set = source->set())
      ok += " in " + std::to_string(set->shard_count()) + " shards";
    out(COMMAND, ok + "\n");
    out_flush(COMMAND);
    return EXIT_OK;
  }
  // Failures other than corruption, such as a file that cannot be read, say nothing about its
  // validity and end the process here.
  if (records.status().code() != ErrorCode::kCorrupt) fatal(COMMAND, records.status().message());
  // Corruption is this tool's answer, so it goes out the same way as the ok line, with EXIT_NO as
  // the status.
  out(COMMAND, records.status().message() + "\n");
  out_flush(COMMAND);
  return EXIT_NO;
}
