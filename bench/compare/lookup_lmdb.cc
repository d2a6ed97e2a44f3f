// pindrel-compare-lookup-lmdb DB QUERIES [RUNS]: the lookup benchmark of
// lookup.h through liblmdb, on the single-file environment that `mdb_load -n`
// writes. One read-only transaction serves every lookup, as a long-lived
// reader would hold one.

#include <string>
#include <string_view>

#include <lmdb.h>

#include "lookup.h"

namespace {

void check(int rc, const std::string& what) {
  if (rc != MDB_SUCCESS) compare::quit(what + ": " + mdb_strerror(rc));
}

class LmdbStore {
 public:
  explicit LmdbStore(const char* path) {
    check(mdb_env_create(&env_), "unable to create an LMDB environment");
    // No lock file: nothing writes while the benchmark reads.
    check(mdb_env_open(env_, path, MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0644),
          std::string("unable to open ") + path);
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_), "unable to begin a read transaction");
    check(mdb_dbi_open(txn_, nullptr, 0, &dbi_), "unable to open the main database");
  }
  ~LmdbStore() {
    mdb_txn_abort(txn_);
    mdb_env_close(env_);
  }
  LmdbStore(const LmdbStore&) = delete;
  LmdbStore& operator=(const LmdbStore&) = delete;

  bool get(std::string_view key, std::string_view& data) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    const int rc = mdb_get(txn_, dbi_, &k, &v);
    if (rc == MDB_NOTFOUND) return false;
    check(rc, "lookup failed");
    data = {static_cast<const char*>(v.mv_data), v.mv_size};
    return true;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi dbi_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-lmdb");
  const compare::Queries queries = compare::load_queries(args.queries);
  LmdbStore store(args.db);
  return compare::run_lookups(store, queries, args.runs);
}
