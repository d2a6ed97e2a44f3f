// pindrel-stats DB: a short report of what a database or a set holds and how
// far its records lie from their start slots.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common.h"
#include "forms.h"
#include "pindrel/set.h"
#include "pindrel/verify.h"
#include "source.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

constexpr uint32_t BUCKETS = 256;  // the tables of each database file

std::string line(const char* label, unsigned long long value, const std::string& after = "") {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%-16s %llu%s\n", label, value, after.c_str());
  return buf;
}

// "NAME": VALUE and a comma. (Appended piece by piece: a chain of + draws a
// false -Wrestrict from g++ 12.)
std::string field(const char* name, unsigned long long value) {
  std::string s = "\"";
  return s.append(name).append("\": ").append(std::to_string(value)).append(", ");
}

// The figures as the members of a JSON object, without its braces: the
// labels as snake_case names, the probe distances as an array of
// PROBE_DISTANCES counts. `buckets` is 256 a file.
std::string json_members(const Stats& st, uint64_t buckets) {
  std::string s = field("records", st.records) + field("key_bytes", st.key_bytes) +
                  field("data_bytes", st.data_bytes) + field("file_size", st.file_size) +
                  field("buckets_used", st.buckets_used) + field("buckets", buckets) +
                  field("largest_table", st.largest_table);
  // Without records there is no largest bucket.
  s += st.largest_table ? field("largest_bucket", st.largest_bucket) : "\"largest_bucket\": null, ";
  s += "\"probe_distances\": [";
  for (int d = 0; d < PROBE_DISTANCES; ++d) s += (d ? ", " : "") + std::to_string(st.distance[d]);
  return s + "]";
}

// The report's lines; `where` tells where the largest table lies ("bucket
// 196", or for a set "shard 1, bucket 196").
std::string report(const Stats& st, uint64_t buckets, const std::string& where) {
  std::string s =
      line("records", st.records) + line("key bytes", st.key_bytes) +
      line("data bytes", st.data_bytes) + line("file size", st.file_size) +
      line("buckets used", st.buckets_used, " of " + std::to_string(buckets)) +
      line("largest table", st.largest_table, st.largest_table ? " slots, " + where : " slots") +
      "probe distance   records\n";
  for (int d = 0; d < PROBE_DISTANCES; ++d) {
    std::string label = "  " + std::to_string(d) + (d == PROBE_DISTANCES - 1 ? "+" : "");
    s += line(label.c_str(), st.distance[d]);
  }
  return s;
}

// One line per shard under a heading, each column as wide as its widest entry.
std::string shard_table(const SetStats& st) {
  std::vector<std::vector<std::string>> rows = {{"shard", "records", "key bytes", "data bytes",
                                                 "file size", "buckets used", "largest table"}};
  for (size_t i = 0; i < st.shards.size(); ++i) {
    const Stats& s = st.shards[i];
    rows.push_back({std::to_string(i), std::to_string(s.records), std::to_string(s.key_bytes),
                    std::to_string(s.data_bytes), std::to_string(s.file_size),
                    std::to_string(s.buckets_used), std::to_string(s.largest_table)});
  }
  return text_columns(rows);
}

constexpr Option OPTIONS[] = {
    {"json", 0, nullptr, "one JSON object, the probe distances as an array"}};

constexpr Command COMMAND = {
    .name = "pindrel-stats",
    .usage = "[--json] DB",
    .about =
        "Reports the records, key and data bytes, file size, buckets in use, the largest\n"
        "table, and how many records lie 0, 1, ..., 9 and 10 or more slots past the slot\n"
        "where their probe starts. With --json, the same figures as one JSON object.\n"
        "\n"
        "DB is a database file, or a directory: a set, whose CURRENT names the version read,\n"
        "or one version of a set. For a set, the figures are summed over its shards, and a\n"
        "table gives each shard's; --json adds \"largest_table_shard\" and \"shards\", an\n"
        "array of each shard's object.",
    .options = OPTIONS,
    .min_operands = 1,
    .max_operands = 1,
};

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(COMMAND.name);
  Args args = parse_args(COMMAND, argc, argv);
  const Source source = Source::open_or_quit(COMMAND, args.operands[0], EXIT_SYSTEM);
  const bool json = args.has("json");

  if (const SetVersion* set = source.set()) {
    Result<SetStats> st = stats(*set);
    if (!st.ok()) fatal(COMMAND, st.status().message());
    const uint64_t buckets = uint64_t{BUCKETS} * set->shard_count();
    if (json) {
      std::string s = "{" + json_members(st->total, buckets) + ", ";
      s += st->total.largest_table ? field("largest_table_shard", st->largest_table_shard)
                                   : "\"largest_table_shard\": null, ";
      s += "\"shards\": [";
      for (size_t i = 0; i < st->shards.size(); ++i)
        s += (i ? ", {" : "{") + json_members(st->shards[i], BUCKETS) + "}";
      out(COMMAND, s + "]}\n");
    } else {
      out(COMMAND, line("shards", set->shard_count()));
      out(COMMAND, report(st->total, buckets,
                          "shard " + std::to_string(st->largest_table_shard) + ", bucket " +
                              std::to_string(st->total.largest_bucket)));
      out(COMMAND, shard_table(*st));
    }
  } else {
    Result<Stats> st = stats(source.file(0));
    if (!st.ok()) fatal(COMMAND, st.status().prefixed(source.file_path(0)).message());
    if (json)
      out(COMMAND, "{" + json_members(*st, BUCKETS) + "}\n");
    else
      out(COMMAND, report(*st, BUCKETS, "bucket " + std::to_string(st->largest_bucket)));
  }
  out_flush(COMMAND);
  return EXIT_OK;
}
