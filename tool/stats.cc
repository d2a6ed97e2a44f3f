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

// The same figures as one JSON object on one line: the labels as snake_case
// names, the probe distances as an array of PROBE_DISTANCES counts.
std::string json(const Stats& st) {
  auto field = [](const char* name, unsigned long long value) {
    return "\"" + std::string(name) + "\": " + std::to_string(value) + ", ";
  };
  std::string s = "{" + field("records", st.records) + field("key_bytes", st.key_bytes) +
                  field("data_bytes", st.data_bytes) + field("file_size", st.file_size) +
                  field("buckets_used", st.buckets_used) + field("buckets", 256) +
                  field("largest_table", st.largest_table);
  // A database without records has no largest bucket.
  s += st.largest_table ? field("largest_bucket", st.largest_bucket) : "\"largest_bucket\": null, ";
  s += "\"probe_distances\": [";
  for (int d = 0; d < PROBE_DISTANCES; ++d) s += (d ? ", " : "") + std::to_string(st.distance[d]);
  return s + "]}\n";
}

constexpr Option OPTIONS[] = {
    {"json", 0, nullptr, "one JSON object, the probe distances as an array"}};

constexpr Command command = {
    .name = "pindrel-stats",
    .usage = "[--json] DB",
    .about =
        "Reports the records, key and data bytes, file size, buckets in use, the largest\n"
        "table, and how many records lie 0, 1, ..., 9 and 10 or more slots past the slot\n"
        "where their probe starts. With --json, the same figures as one JSON object.",
    .options = OPTIONS,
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

  if (args.has("json")) {
    out(command, json(*st));
    out_flush(command);
    return EXIT_OK;
  }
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
