// pindrel-compare-lookup-sqlite DB QUERIES [RUNS]: the lookup benchmark of
// lookup.h through libsqlite3, on a database holding `kv(k, v)` with an index
// on k. One prepared statement, "SELECT v FROM kv WHERE k = ?1", is bound and
// reset for every key, all inside one read transaction, as a long-lived
// reader would hold one: without it every lookup takes and drops the file's
// lock, a few system calls each. The file is opened read-only and
// memory-mapped whole (PRAGMA mmap_size), so pages are read in place rather
// than copied into SQLite's page cache.

#include <string>
#include <string_view>

#include <sqlite3.h>
#include <sys/stat.h>

#include "lookup.h"

namespace {

class SqliteStore {
 public:
  explicit SqliteStore(const char* path) {
    if (sqlite3_open_v2(path, &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      fail(std::string("unable to open ") + path);
    struct stat st;
    if (stat(path, &st) != 0) compare::quit_errno(std::string("unable to stat ") + path);
    const std::string pragma = "PRAGMA mmap_size=" + std::to_string(st.st_size + (1 << 20));
    if (sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("unable to set mmap_size");
    if (sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k = ?1", -1, &stmt_, nullptr) != SQLITE_OK)
      fail("unable to prepare the lookup");
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
      fail("unable to begin a transaction");
  }
  ~SqliteStore() {
    sqlite3_finalize(stmt_);
    sqlite3_close(db_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  bool get(std::string_view key, std::string_view& data) {
    sqlite3_reset(stmt_);
    if (sqlite3_bind_text(stmt_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC) !=
        SQLITE_OK)
      fail("unable to bind a key");
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) fail("lookup failed");
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, 0));
    data = {text, static_cast<size_t>(sqlite3_column_bytes(stmt_, 0))};
    return true;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    compare::quit(what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory"));
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-sqlite");
  const compare::Queries queries = compare::load_queries(args.queries);
  SqliteStore store(args.db);
  return compare::run_lookups(store, queries, args.runs);
}
