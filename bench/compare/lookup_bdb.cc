// pindrel-compare-lookup-bdb DB QUERIES [RUNS]: the lookup benchmark of
// lookup.h through Berkeley DB's C library, on the hash database that
// `db5.3_load -t hash` writes. The database is opened read-only without an
// environment, with a private cache sized to hold the whole file, so that
// after the first pass no lookup waits on a read.

#include <cstring>
#include <string>
#include <string_view>

#include <db.h>
#include <sys/stat.h>

#include "lookup.h"

namespace {

void check(int rc, const std::string& what) {
  if (rc != 0) compare::quit(what + ": " + db_strerror(rc));
}

class BdbStore {
 public:
  explicit BdbStore(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) compare::quit_errno(std::string("unable to stat ") + path);
    check(db_create(&db_, nullptr, 0), "unable to create a database handle");
    // The cache holds pages with their headers: a quarter more than the file.
    const auto cache = static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(st.st_size) / 4 +
                       (uint64_t{16} << 20);
    check(db_->set_cachesize(db_, static_cast<u_int32_t>(cache >> 30),
                             static_cast<u_int32_t>(cache & ((uint64_t{1} << 30) - 1)), 1),
          "unable to size the cache");
    check(db_->open(db_, nullptr, path, nullptr, DB_HASH, DB_RDONLY, 0),
          std::string("unable to open ") + path);
  }
  ~BdbStore() { db_->close(db_, 0); }
  BdbStore(const BdbStore&) = delete;
  BdbStore& operator=(const BdbStore&) = delete;

  bool get(std::string_view key, std::string_view& data) {
    DBT k, v;
    std::memset(&k, 0, sizeof k);
    std::memset(&v, 0, sizeof v);
    k.data = const_cast<char*>(key.data());
    k.size = static_cast<u_int32_t>(key.size());
    // Flags 0: the handle owns the returned data and reuses it on the next call.
    const int rc = db_->get(db_, nullptr, &k, &v, 0);
    if (rc == DB_NOTFOUND) return false;
    check(rc, "lookup failed");
    data = {static_cast<const char*>(v.data), v.size};
    return true;
  }

 private:
  DB* db_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-bdb");
  const compare::Queries queries = compare::load_queries(args.queries);
  BdbStore store(args.db);
  return compare::run_lookups(store, queries, args.runs);
}
