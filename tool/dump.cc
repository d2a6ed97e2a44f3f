// pindrel-dump DB: every record in the build tool's input syntax, so that
// `pindrel-dump a.db | pindrel b.db b.tmp` rebuilds the same file.

#include <cstdio>
#include <string>

#include "common.h"

using namespace pindrel;
using namespace pindrel::cli;

int main(int argc, char** argv) {
  exit_on_out_of_memory("pindrel-dump");
  const Command command = {
      "pindrel-dump",
      "DB",
      "Writes every record of DB in file order as \"+KEYLEN,DATALEN:KEY->DATA\" and a line\n"
      "feed, then one more line feed: the input that builds the same database again.",
      {}};
  Args args = parse_args(command, argc, argv, 1);
  Database db = open_or_quit(command, args.operands[0], EXIT_SYSTEM);

  RecordCursor cursor = db.records();
  char lengths[32];
  while (cursor.next()) {
    int n = std::snprintf(lengths, sizeof lengths, "+%zu,%zu:", cursor.key().size(),
                          cursor.data().size());
    out(command, std::string_view(lengths, static_cast<size_t>(n)));
    out(command, cursor.key());
    out(command, "->");
    out(command, cursor.data());
    out(command, "\n");
  }
  if (!cursor.status().ok()) {
    out_flush(command);
    fatal(command, args.operands[0] + ": " + cursor.status().message());
  }
  out(command, "\n");
  out_flush(command);
  return EXIT_OK;
}
