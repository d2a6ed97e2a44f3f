// pindrel-compare-sst-build OUT.sst < records
// pindrel-compare-sst-build --count SST
//
// Builds a RocksDB table file from a pindrel record stream with RocksDB's
// SstFileWriter, as a program of ours would: reads the whole stream, sorts the
// records by key (an SST takes its keys in strictly increasing order) and
// writes them out. Of records with equal keys only the last is kept, as a
// sequence of Puts would leave it. The table uses RocksDB's default options
// (block-based, default compression) plus a 10-bit-per-key Bloom filter, the
// usual setting for point lookups. Finish() syncs the file. With --count, prints
// the number of entries a table file holds, from its properties.
//
// Exits 0 when done, 1 on a usage error or malformed input, 111 when reading
// fails or RocksDB reports an error.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/table.h>

#include "records.h"

namespace {

// What the sort moves. Comparing the first 8 key bytes held here settles
// nearly every comparison without touching the input: comparing the keys in
// place took two thirds of the run, in cache misses.
struct Record {
  uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
  uint64_t key;     // offset of the key in the input; the data follows "->"
  uint32_t key_size;
  uint32_t data_size;
};

uint64_t prefix_of(std::string_view key) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i)
    p = p << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
  return p;
}

void check(const rocksdb::Status& s, const std::string& what) {
  if (!s.ok()) compare::quit(what + ": " + s.ToString());
}

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-sst-build";
  const bool count = argc == 3 && std::string_view(argv[1]) == "--count";
  if (argc != 2 && !count) {
    std::fprintf(stderr, "pindrel-compare-sst-build: wrong arguments\n"
                         "usage: pindrel-compare-sst-build OUT.sst < records\n"
                         "       pindrel-compare-sst-build --count SST\n");
    return 1;
  }
  if (count) {
    rocksdb::SstFileReader reader{rocksdb::Options()};
    check(reader.Open(argv[2]), std::string("unable to open ") + argv[2]);
    std::printf("%llu\n", static_cast<unsigned long long>(reader.GetTableProperties()->num_entries));
    return 0;
  }
  const std::string input = compare::read_all(0, "standard input");
  std::vector<Record> records;
  compare::RecordReader reader(input);
  for (std::string_view key, data; reader.next(key, data);) {
    records.push_back({prefix_of(key), static_cast<uint64_t>(key.data() - input.data()),
                       static_cast<uint32_t>(key.size()), static_cast<uint32_t>(data.size())});
  }
  const char* base = input.data();
  auto key_of = [base](const Record& r) { return std::string_view(base + r.key, r.key_size); };
  // Equal prefixes with unequal keys only happen past the 8th byte, or when a
  // key is shorter than 8 and ends in zero bytes: the full comparison decides.
  std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return key_of(a) < key_of(b);
  });

  rocksdb::Options options;
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
  check(writer.Open(argv[1]), std::string("unable to create ") + argv[1]);
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    if (i + 1 < records.size() && key_of(records[i + 1]) == key_of(r)) continue;
    const rocksdb::Slice key(base + r.key, r.key_size);
    const rocksdb::Slice data(base + r.key + r.key_size + 2, r.data_size);
    check(writer.Put(key, data), std::string("unable to write ") + argv[1]);
  }
  check(writer.Finish(), std::string("unable to finish ") + argv[1]);
  return 0;
}
