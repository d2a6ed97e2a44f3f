// pindrel-get [--all] DB KEY: the data of the first record with KEY, or with
// --all of every record with KEY, each then followed by a line feed.

#include "common.h"

using namespace pindrel;
using namespace pindrel::cli;

int main(int argc, char** argv) {
  exit_on_out_of_memory("pindrel-get");
  const Command command = {
      "pindrel-get",
      "[--all] DB KEY",
      "Writes the data of the first record whose key is KEY to standard output, byte for\n"
      "byte, with nothing added. With --all, writes the data of every record with KEY, in\n"
      "input order, each followed by a line feed. Exits 100 when no record has KEY.",
      {"--all"}};
  Args args = parse_args(command, argc, argv, 2);
  Database db = open_or_quit(command, args.operands[0], EXIT_SYSTEM);
  const std::string& key = args.operands[1];

  bool all = args.has("--all");
  bool found = false;
  KeyCursor cursor = db.find(key);
  while (cursor.next()) {
    found = true;
    out(command, cursor.data());
    if (!all) break;
    out(command, "\n");
  }
  if (!cursor.status().ok()) {
    out_flush(command);
    fatal(command, args.operands[0] + ": " + cursor.status().message());
  }
  out_flush(command);
  return found ? EXIT_OK : EXIT_NO;
}
