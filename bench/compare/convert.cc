// pindrel-compare-convert tsv < records > converted
//
// Rewrites a pindrel record stream as "key<TAB>data\n" per record, in the same
// order, for the sqlite3 shell's .import, kchashmgr import and tchmgr
// importtsv. Refuses keys or data holding a tab, line feed, carriage return
// or double quote, which those readers would split or unquote.
//
// Exits 0 when done, 1 on a usage error or malformed input, 111 when reading
// or writing fails.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records.h"

namespace {

[[noreturn]] void quit_usage(const char* why) {
  std::fprintf(stderr,
               "pindrel-compare-convert: %s\n"
               "usage: pindrel-compare-convert tsv < records\n",
               why);
  std::exit(1);
}

void put_tsv_field(compare::Output& out, std::string_view field, const char* what) {
  if (field.find_first_of("\t\n\r\"") != std::string_view::npos) {
    compare::quit(std::string("a ") + what +
                      " holds a tab, line feed, carriage return or double quote, which tsv "
                      "cannot carry",
                  1);
  }
  out.put(field);
}

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-convert";
  if (argc != 2 || std::string_view(argv[1]) != "tsv") quit_usage("FORMAT must be tsv");

  const std::string input = compare::read_all(0, "standard input");
  compare::RecordReader records(input);
  compare::Output out;
  std::string_view key, data;
  while (records.next(key, data)) {
    put_tsv_field(out, key, "key");
    out.put('\t');
    put_tsv_field(out, data, "record's data");
    out.put('\n');
  }
  out.flush();
  return 0;
}
