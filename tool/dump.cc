// pindrel-dump DB: every record in the build tool's input syntax, so that
// `pindrel-dump a.db | pindrel b.db b.tmp` rebuilds the same file.

#include <string>

#include "common.h"
#include "forms.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

constexpr Command command = {
    .name = "pindrel-dump",
    .usage = "DB",
    .about =
        "Writes every record of DB in file order as \"+KEYLEN,DATALEN:KEY->DATA\" and a line\n"
        "feed, then one more line feed: the input that builds the same database again.",
    .options = {},
    .min_operands = 1,
    .max_operands = 1,
};

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(command.name);
  Args args = parse_args(command, argc, argv);
  const std::string& path = args.operands[0];
  Database db = open_or_quit(command, path, EXIT_SYSTEM);

  RecordCursor cursor = db.records();
  while (cursor.next()) record_write(command, '+', cursor.key(), cursor.data());
  if (!cursor.status().ok()) fatal(command, path + ": " + cursor.status().message());
  out(command, "\n");
  out_flush(command);
  return EXIT_OK;
}
