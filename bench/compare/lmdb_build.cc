// pindrel-compare-lmdb-build [--dupsort] OUT.mdb < records
//
// Builds an LMDB environment of one file (MDB_NOSUBDIR, the form the lookup
// driver opens) from a pindrel record stream, as LMDB's bulk load is best
// done: reads the whole stream, sorts the records by key (LMDB's own order,
// bytewise) and appends them with MDB_APPEND, which fills every page and never
// searches the tree, in one write transaction per 100000 records. Without
// --dupsort only the last record of each key is kept, as a sequence of puts
// would leave it; with --dupsort (a database of sorted duplicates) every
// record is, a key's records sorted by data and appended with MDB_APPENDDUP,
// identical ones once, as LMDB holds them. The environment runs MDB_NOSYNC and
// is synced once at the end (mdb_env_sync), so that the file is on stable
// storage, as every other build's is, without a sync per transaction.
//
// Exits 0 when done, 1 on a usage error or malformed input, 111 when reading
// fails or LMDB reports an error.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <lmdb.h>

#include "records.h"

namespace {

constexpr size_t BATCH = 100000;  // records per write transaction

void check(int rc, const std::string& what) {
  if (rc != MDB_SUCCESS) compare::quit(what + ": " + mdb_strerror(rc));
}

MDB_val val(std::string_view s) {
  return MDB_val{s.size(), const_cast<char*>(s.data())};
}

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-lmdb-build";
  const bool dupsort = argc == 3 && std::string_view(argv[1]) == "--dupsort";
  if (argc != 2 && !dupsort) {
    std::fprintf(stderr,
                 "pindrel-compare-lmdb-build: wrong arguments\n"
                 "usage: pindrel-compare-lmdb-build [--dupsort] OUT.mdb < records\n");
    return 1;
  }
  const char* path = argv[argc - 1];
  const std::string input = compare::read_all(0, "standard input");
  const std::vector<compare::SortedRecord> records = compare::sort_records(input, dupsort);

  MDB_env* env = nullptr;
  check(mdb_env_create(&env), "unable to create an LMDB environment");
  // Address space only: room for pages a quarter full, and more.
  check(mdb_env_set_mapsize(env, 4 * input.size() + (size_t{64} << 20)), "unable to size the map");
  check(mdb_env_open(env, path, MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOLOCK, 0644),
        std::string("unable to create ") + path);
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  check(mdb_txn_begin(env, nullptr, 0, &txn), "unable to begin a transaction");
  check(mdb_dbi_open(txn, nullptr, dupsort ? MDB_DUPSORT : 0, &dbi), "unable to open the database");
  const unsigned flags = dupsort ? MDB_APPENDDUP : MDB_APPEND;
  size_t in_txn = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string_view key = compare::record_key(input, records[i]);
    const std::string_view data = compare::record_data(input, records[i]);
    if (i + 1 < records.size() && compare::record_key(input, records[i + 1]) == key &&
        (!dupsort || compare::record_data(input, records[i + 1]) == data))
      continue;
    MDB_val k = val(key), d = val(data);
    check(mdb_put(txn, dbi, &k, &d, flags), std::string("unable to write ") + path);
    if (++in_txn == BATCH) {
      check(mdb_txn_commit(txn), std::string("unable to commit to ") + path);
      check(mdb_txn_begin(env, nullptr, 0, &txn), "unable to begin a transaction");
      in_txn = 0;
    }
  }
  check(mdb_txn_commit(txn), std::string("unable to commit to ") + path);
  check(mdb_env_sync(env, 1), std::string("unable to sync ") + path);
  mdb_env_close(env);
  return 0;
}
