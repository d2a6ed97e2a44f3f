// pindrel-compare-bdb-build [--duplicates] KEYS OUT.bdb < records
//
// Builds a Berkeley DB hash database from a pindrel record stream through
// libdb's C API, with the two settings a bulk load wants: the hash table
// sized for KEYS keys (h_nelem), so that it never splits buckets as it grows,
// and a cache sized for the data, three times the stream (the largest file
// measured is 2.7 times it), so that no page leaves the cache before the end.
// Records go in in input order; without --duplicates only the last record of
// each key is kept, as a sequence of puts leaves it; with --duplicates
// (DB_DUP) every record, a key's records in input order. Closing the database
// writes the cache out and syncs the file.
//
// Exits 0 when done, 1 on a usage error or malformed input, 111 when reading
// fails or Berkeley DB reports an error.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <db.h>

#include "records.h"

namespace {

void check(int rc, const std::string& what) {
  if (rc != 0) compare::quit(what + ": " + db_strerror(rc));
}

DBT dbt(std::string_view s) {
  DBT t;
  std::memset(&t, 0, sizeof t);
  t.data = const_cast<char*>(s.data());
  t.size = static_cast<u_int32_t>(s.size());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-bdb-build";
  const bool duplicates = argc == 4 && std::string_view(argv[1]) == "--duplicates";
  char* end = nullptr;
  const unsigned long keys = argc >= 3 ? std::strtoul(argv[argc - 2], &end, 10) : 0;
  if ((argc != 3 && !duplicates) || end == nullptr || *end != '\0' || keys == 0 ||
      keys > UINT32_MAX) {
    std::fprintf(stderr,
                 "pindrel-compare-bdb-build: wrong arguments\n"
                 "usage: pindrel-compare-bdb-build [--duplicates] KEYS OUT.bdb < records\n");
    return 1;
  }
  const char* path = argv[argc - 1];
  const std::string input = compare::read_all(0, "standard input");

  DB* db = nullptr;
  check(db_create(&db, nullptr, 0), "unable to create a database handle");
  const uint64_t cache = 3 * uint64_t{input.size()} + (uint64_t{64} << 20);
  check(db->set_cachesize(db, static_cast<u_int32_t>(cache >> 30),
                          static_cast<u_int32_t>(cache & ((uint64_t{1} << 30) - 1)), 1),
        "unable to size the cache");
  check(db->set_h_nelem(db, static_cast<u_int32_t>(keys)), "unable to size the hash table");
  if (duplicates) check(db->set_flags(db, DB_DUP), "unable to allow duplicates");
  check(db->open(db, nullptr, path, nullptr, DB_HASH, DB_CREATE | DB_TRUNCATE, 0644),
        std::string("unable to create ") + path);
  compare::RecordReader reader(input);
  for (std::string_view key, data; reader.next(key, data);) {
    DBT k = dbt(key), d = dbt(data);
    check(db->put(db, nullptr, &k, &d, 0), std::string("unable to write ") + path);
  }
  check(db->close(db, 0), std::string("unable to close ") + path);
  return 0;
}
