// pindrel-compare-queries COUNT < records > queries
//
// Picks COUNT records at random from a pindrel record stream whose keys are
// distinct and writes one line per pick: the key, a tab, the record's data, a
// tab and an absent key, that is the same key with its last byte replaced by
// '.', a byte no key of the stream holds (pindrel-gen writes only A-Z a-z 0-9
// - _). Every lookup driver reads this one file, so each store is asked the
// same keys in the same order. The picks come from a fixed-seed generator:
// the same input and COUNT give the same file on any machine.
//
// Exits 0 when done, 1 on a usage error, on malformed input or on an input
// the file cannot describe (an empty key, a tab or line feed in a key or the
// data, a '.' in any key), 111 when reading or writing fails.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace {

constexpr char ABSENT_BYTE = '.';
constexpr uint64_t SEED = 0x636f6d7061726531;  // fixed: the queries must never vary

[[noreturn]] void quit_usage(const char* why) {
  std::fprintf(stderr, "pindrel-compare-queries: %s\nusage: pindrel-compare-queries COUNT < records\n",
               why);
  std::exit(1);
}

struct Record {
  std::string_view key;
  std::string_view data;
};

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-queries";
  if (argc != 2) quit_usage("wrong number of arguments");
  errno = 0;
  char* end = nullptr;
  const unsigned long long count = std::strtoull(argv[1], &end, 10);
  if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 || count == 0)
    quit_usage("COUNT must be a decimal count above 0");

  const std::string input = compare::read_all(0, "standard input");
  compare::RecordReader reader(input);
  std::vector<Record> records;
  for (Record r; reader.next(r.key, r.data);) {
    if (r.key.empty()) compare::quit("an empty key has no byte to change for its absent twin", 1);
    if (r.key.find_first_of(std::string_view("\t\n.", 3)) != std::string_view::npos)
      compare::quit("a key holds a tab, a line feed or '.'", 1);
    if (r.data.find_first_of("\t\n") != std::string_view::npos)
      compare::quit("a record's data holds a tab or a line feed", 1);
    records.push_back(r);
  }
  if (records.empty()) compare::quit("the input has no records", 1);

  std::mt19937_64 rng(SEED);
  compare::Output out;
  for (unsigned long long i = 0; i < count; ++i) {
    const Record& r = records[rng() % records.size()];
    out.put(r.key);
    out.put('\t');
    out.put(r.data);
    out.put('\t');
    out.put(r.key.substr(0, r.key.size() - 1));
    out.put(ABSENT_BYTE);
    out.put('\n');
  }
  out.flush();
  return 0;
}
