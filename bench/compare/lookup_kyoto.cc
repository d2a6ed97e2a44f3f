// pindrel-compare-lookup-kyoto DB QUERIES [RUNS]: the lookup benchmark of
// lookup.h through Kyoto Cabinet's C++ library, on the file hash database
// that kchashmgr writes. Opened read-only without file locking, with the
// whole file memory-mapped (tune_map), and each value copied into a buffer of
// ours, the library's allocation-free get.

#include <string>
#include <string_view>
#include <vector>

#include <kchashdb.h>
#include <sys/stat.h>

#include "lookup.h"

namespace {

class KyotoStore {
 public:
  explicit KyotoStore(const char* path) : buf_(1 << 20) {
    struct stat st;
    if (stat(path, &st) != 0) compare::quit_errno(std::string("unable to stat ") + path);
    db_.tune_map(static_cast<int64_t>(st.st_size) + (int64_t{1} << 20));
    if (!db_.open(path, kyotocabinet::HashDB::OREADER | kyotocabinet::HashDB::ONOLOCK))
      compare::quit(std::string("unable to open ") + path + ": " + db_.error().name());
  }
  ~KyotoStore() { db_.close(); }
  KyotoStore(const KyotoStore&) = delete;
  KyotoStore& operator=(const KyotoStore&) = delete;

  bool get(std::string_view key, std::string_view& data) {
    const int32_t n = db_.get(key.data(), key.size(), buf_.data(), buf_.size());
    if (n < 0) {
      if (db_.error().code() == kyotocabinet::BasicDB::Error::NOREC) return false;
      compare::quit(std::string("lookup failed: ") + db_.error().name());
    }
    if (static_cast<size_t>(n) > buf_.size()) compare::quit("a value exceeds the 1 MiB buffer");
    data = {buf_.data(), static_cast<size_t>(n)};
    return true;
  }

 private:
  kyotocabinet::HashDB db_;
  std::vector<char> buf_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-kyoto");
  const compare::Queries queries = compare::load_queries(args.queries);
  KyotoStore store(args.db);
  return compare::run_lookups(store, queries, args.runs);
}
