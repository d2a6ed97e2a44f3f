// pindrel-compare-lookup-tokyo DB QUERIES [RUNS]: the lookup benchmark of
// lookup.h through Tokyo Cabinet's C library, on the hash database that
// tchmgr writes. Opened read-only without file locking, with the whole file
// memory-mapped (tchdbsetxmsiz), and each value copied into a buffer of ours,
// the library's allocation-free get.

#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <tcutil.h>
#include <tchdb.h>

#include "lookup.h"

namespace {

class TokyoStore {
 public:
  explicit TokyoStore(const char* path) : hdb_(tchdbnew()), buf_(1 << 20) {
    if (hdb_ == nullptr) compare::quit("unable to create a database handle");
    struct stat st;
    if (stat(path, &st) != 0) compare::quit_errno(std::string("unable to stat ") + path);
    if (!tchdbsetxmsiz(hdb_, static_cast<int64_t>(st.st_size) + (int64_t{1} << 20)) ||
        !tchdbopen(hdb_, path, HDBOREADER | HDBONOLCK))
      fail(std::string("unable to open ") + path);
  }
  ~TokyoStore() { tchdbdel(hdb_); }
  TokyoStore(const TokyoStore&) = delete;
  TokyoStore& operator=(const TokyoStore&) = delete;

  bool get(std::string_view key, std::string_view& data) {
    const int n = tchdbget3(hdb_, key.data(), static_cast<int>(key.size()), buf_.data(),
                            static_cast<int>(buf_.size()));
    if (n < 0) {
      if (tchdbecode(hdb_) == TCENOREC) return false;
      fail("lookup failed");
    }
    if (static_cast<size_t>(n) > buf_.size()) compare::quit("a value exceeds the 1 MiB buffer");
    data = {buf_.data(), static_cast<size_t>(n)};
    return true;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    compare::quit(what + ": " + tchdberrmsg(tchdbecode(hdb_)));
  }

  TCHDB* hdb_;
  std::vector<char> buf_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-tokyo");
  const compare::Queries queries = compare::load_queries(args.queries);
  TokyoStore store(args.db);
  return compare::run_lookups(store, queries, args.runs);
}
