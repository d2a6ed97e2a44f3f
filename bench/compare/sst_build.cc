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

void check(const rocksdb::Status& s, const std::string& what) {
  if (!s.ok()) compare::quit(what + ": " + s.ToString());
}

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-sst-build";
  const bool count = argc == 3 && std::string_view(argv[1]) == "--count";
  if (argc != 2 && !count) {
    std::fprintf(stderr,
                 "pindrel-compare-sst-build: wrong arguments\n"
                 "usage: pindrel-compare-sst-build OUT.sst < records\n"
                 "       pindrel-compare-sst-build --count SST\n");
    return 1;
  }
  if (count) {
    rocksdb::SstFileReader reader{rocksdb::Options()};
    check(reader.Open(argv[2]), std::string("unable to open ") + argv[2]);
    std::printf("%llu\n",
                static_cast<unsigned long long>(reader.GetTableProperties()->num_entries));
    return 0;
  }
  const std::string input = compare::read_all(0, "standard input");
  const std::vector<compare::SortedRecord> records = compare::sort_records(input, false);

  rocksdb::Options options;
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::SstFileWriter writer(rocksdb::EnvOptions(), options);
  check(writer.Open(argv[1]), std::string("unable to create ") + argv[1]);
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view key = compare::record_key(input, records[i]);
    if (i + 1 < records.size() && compare::record_key(input, records[i + 1]) == key) continue;
    const std::string_view data = compare::record_data(input, records[i]);
    check(writer.Put(rocksdb::Slice(key.data(), key.size()),
                     rocksdb::Slice(data.data(), data.size())),
          std::string("unable to write ") + argv[1]);
  }
  check(writer.Finish(), std::string("unable to finish ") + argv[1]);
  return 0;
}
