// consumer DB KEY: writes the data of the first record with KEY in DB, a
// database built by the installed pindrel tool, and a line feed; then builds
// DB.own with the Writer from every record of DB, checks it with verify()
// and looks KEY up in it again. Exits 0, 100 when KEY is absent, 111 on a
// failure, 1 for a usage error.

#include <iostream>
#include <string>

#include "pindrel/database.h"
#include "pindrel/status.h"
#include "pindrel/verify.h"
#include "pindrel/writer.h"

namespace {

int fail(const std::string& what) {
  std::cerr << "consumer: " << what << "\n";
  return 111;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "consumer: usage: consumer DB KEY\n";
    return 1;
  }
  const std::string path = argv[1], key = argv[2], own = path + ".own";

  pindrel::Result<pindrel::Database> db = pindrel::Database::open(path);
  if (!db.ok()) return fail(db.status().message());
  pindrel::Result<std::string_view> data = db->get(key);
  if (!data.ok()) return data.status().not_found_error() ? 100 : fail(data.status().message());
  std::cout << *data << "\n";

  pindrel::Result<pindrel::Writer> w = pindrel::Writer::create(own, own + ".tmp");
  if (!w.ok()) return fail(w.status().message());
  for (auto c = db->records(); c.next();) {
    if (pindrel::Status s = w->add(c.key(), c.data()); !s.ok()) return fail(s.message());
  }
  if (pindrel::Status s = w->commit(); !s.ok()) return fail(s.message());

  pindrel::Result<pindrel::Database> copy = pindrel::Database::open(own);
  if (!copy.ok()) return fail(copy.status().message());
  pindrel::Result<uint32_t> records = pindrel::verify(*copy);
  if (!records.ok()) return fail(records.status().message());
  pindrel::Result<std::string_view> again = copy->get(key);
  if (!again.ok() || *again != *data) return fail(own + ": " + key + " does not give the same data");
  std::cout << own << ": " << *records << " records\n";
  return 0;
}
