// pindrel-stats DB: a short report of what a database holds and how far its
// records lie from their start slots.

#include <cstdio>
#include <string>

#include "common.h"
#include "pindrel/verify.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

std::string line(const char* label, unsigned long long value, const std::string& after = "") {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-16s %llu%s\n", label, value, after.c_str());
  return buf;
}

constexpr Command command = {
    .name = "pindrel-stats",
    .usage = "DB",
    .about =
        "Reports the records, key and data bytes, file size, buckets in use, the largest\n"
        "table, and how many records lie 0, 1, ..., 9 and 10 or more slots past the slot\n"
        "where their probe starts.",
    .options = {},
    .min_operands = 1,
    .max_operands = 1,
};

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(command.name);
  Args args = parse_args(command, argc, argv);
  Database db = open_or_quit(command, args.operands[0], EXIT_SYSTEM);
  Result<Stats> st = stats(db);
  if (!st.ok()) fatal(command, args.operands[0] + ": " + st.status().message());

  out(command, line("records", st->records));
  out(command, line("key bytes", st->key_bytes));
  out(command, line("data bytes", st->data_bytes));
  out(command, line("file size", st->file_size));
  out(command, line("buckets used", st->buckets_used, " of 256"));
  out(command,
      line("largest table", st->largest_table,
           st->largest_table ? " slots, bucket " + std::to_string(st->largest_bucket) : " slots"));
  out(command, "probe distance   records\n");
  for (int d = 0; d < PROBE_DISTANCES; ++d) {
    std::string label = "  " + std::to_string(d) + (d == PROBE_DISTANCES - 1 ? "+" : "");
    out(command, line(label.c_str(), st->distance[d]));
  }
  out_flush(command);
  return EXIT_OK;
}
