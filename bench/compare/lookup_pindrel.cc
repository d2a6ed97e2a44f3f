// pindrel-compare-lookup-pindrel [--load] DB QUERIES [RUNS]: the lookup
// benchmark of lookup.h through pindrel's library, get() one key at a time and
// get_many() in batches; with --load, on a copy of the file loaded into memory
// (OpenOptions::load) rather than on the mapping.

#include <span>
#include <string_view>

#include "lookup.h"
#include "pindrel/database.h"

namespace {

class PindrelStore {
 public:
  using Hit = pindrel::Database::Hit;

  explicit PindrelStore(pindrel::Database db) : db_(std::move(db)) {}

  bool get(std::string_view key, std::string_view& data) {
    auto r = db_.get(key);
    if (r.ok()) {
      data = *r;
      return true;
    }
    if (!r.status().not_found_error()) compare::quit(r.status().message());
    return false;
  }

  void get_many(std::span<const std::string_view> keys, std::span<Hit> hits) {
    pindrel::Status s = db_.get_many(keys, hits);
    if (!s.ok()) compare::quit(s.message());
  }

 private:
  pindrel::Database db_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool load = argc > 1 && std::string_view(argv[1]) == "--load";
  if (load) {
    argv[1] = argv[0];
    --argc;
    ++argv;
  }
  const auto args = compare::parse_lookup_args(argc, argv, "pindrel-compare-lookup-pindrel");
  const compare::Queries queries = compare::load_queries(args.queries);
  auto db = pindrel::Database::open(args.db, {.load = load});
  if (!db.ok()) compare::quit(db.status().message());
  PindrelStore store(std::move(*db));
  return compare::run_lookups(store, queries, args.runs);
}
