// pindrel-verify DB: checks every invariant of the format.

#include <string>

#include "common.h"
#include "pindrel/verify.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

constexpr Command command = {
    .name = "pindrel-verify",
    .usage = "DB",
    .about =
        "Checks every invariant of the file format: header, records, tables and the probe\n"
        "order of every key. Prints \"ok: N records\" and exits 0, or prints the first fault\n"
        "with its offset and exits 100.",
    .options = {},
    .min_operands = 1,
    .max_operands = 1,
};

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(command.name);
  Args args = parse_args(command, argc, argv);
  const std::string& path = args.operands[0];
  Result<Database> db = Database::open(path);
  Result<uint32_t> records = db.ok() ? verify(*db) : Result<uint32_t>(db.status());
  if (records.ok()) {
    out(command, "ok: " + std::to_string(*records) + " records\n");
    out_flush(command);
    return EXIT_OK;
  }
  if (records.status().code() != ErrorCode::kCorrupt) fatal(command, records.status().message());
  out(command, path + ": " + records.status().message() + "\n");
  out_flush(command);
  return EXIT_NO;
}
