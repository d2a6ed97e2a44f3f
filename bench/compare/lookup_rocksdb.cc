// pindrel-compare-lookup-rocksdb SST QUERIES [RUNS]: the lookup benchmark of
// lookup.h through RocksDB's C++ library, on the table file that
// pindrel-compare-sst writes. A table file alone offers only iterators, so
// the first run ingests it (a copy, the file left as it is) into a database
// at SST.rocksdb; every run then opens that database read-only and looks keys
// up with Get, which consults the table's Bloom filter. The block cache is
// sized to hold every block of the table, so after the first pass no lookup
// reads or decompresses a block.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/table.h>

#include "lookup.h"

namespace {

void check(const rocksdb::Status& s, const std::string& what) {
  if (!s.ok()) compare::quit(what + ": " + s.ToString());
}

class RocksStore {
 public:
  explicit RocksStore(const std::string& sst) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(sst, ec);
    if (ec) compare::quit("unable to stat " + sst + ": " + ec.message());
    rocksdb::BlockBasedTableOptions table;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
    table.block_cache = rocksdb::NewLRUCache(3 * size + (size_t{64} << 20));
    rocksdb::Options options;
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    options.max_open_files = -1;  // keep every table open, its index and filter in memory

    const std::string path = sst + ".rocksdb";
    if (!std::filesystem::exists(path, ec)) {
      rocksdb::Options create = options;
      create.create_if_missing = true;
      rocksdb::DB* db = nullptr;
      check(rocksdb::DB::Open(create, path, &db), "unable to create " + path);
      rocksdb::IngestExternalFileOptions ingest;
      ingest.move_files = false;
      const rocksdb::Status s = db->IngestExternalFile({sst}, ingest);
      delete db;
      check(s, "unable to ingest " + sst);
    }
    rocksdb::DB* db = nullptr;
    check(rocksdb::DB::OpenForReadOnly(options, path, &db), "unable to open " + path);
    db_.reset(db);
  }

  bool get(std::string_view key, std::string_view& data) {
    value_.Reset();
    const rocksdb::Status s =
        db_->Get(read_, db_->DefaultColumnFamily(), rocksdb::Slice(key.data(), key.size()),
                 &value_);
    if (s.IsNotFound()) return false;
    check(s, "lookup failed");
    data = {value_.data(), value_.size()};
    return true;
  }

 private:
  std::unique_ptr<rocksdb::DB> db_;
  rocksdb::ReadOptions read_;
  rocksdb::PinnableSlice value_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-rocksdb");
  const compare::Queries queries = compare::load_queries(args.queries);
  RocksStore store(args.db);
  return compare::run_lookups(store, queries, args.runs);
}
