// consumer DB KEY: writes the data of the first record with KEY in DB, a
// database built by the installed pindrel tool, and a line feed; then builds
// DB.own with the Writer from every record of DB, checks it with verify()
// and looks KEY up in it again; then builds the set DB.set of 2 shards from
// the same records through pindrel/set_build.h and looks KEY up in it. Exits
// 0, 100 when KEY is absent, 111 on a failure, 1 for a usage error.

#include <cstdio>
#include <iostream>
#include <string>

#include <unistd.h>

#include "pindrel/database.h"
#include "pindrel/set.h"
#include "pindrel/set_build.h"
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
  if (!again.ok() || *again != *data)
    return fail(own + ": " + key + " does not give the same data");
  std::cout << own << ": " << *records << " records\n";

  // The same records as the build's input (+KLEN,DLEN:KEY->DATA lines and a
  // line feed), through a temporary file, into a set of 2 shards.
  std::FILE* input = std::tmpfile();
  if (input == nullptr) return fail("unable to create a temporary file");
  for (auto c = copy->records(); c.next();) {
    std::fprintf(input, "+%zu,%zu:", c.key().size(), c.data().size());
    std::fwrite(c.key().data(), 1, c.key().size(), input);
    std::fputs("->", input);
    std::fwrite(c.data().data(), 1, c.data().size(), input);
    std::fputc('\n', input);
  }
  std::fputc('\n', input);
  if (std::fflush(input) != 0 || std::fseek(input, 0, SEEK_SET) != 0)
    return fail("unable to write a temporary file");
  pindrel::SetBuildOptions options;
  options.shards = 2;
  options.jobs = pindrel::set_build_jobs(options.shards);
  pindrel::SetBuildResult built;
  pindrel::Status s = pindrel::set_build(path + ".set", fileno(input), options, &built);
  std::fclose(input);
  if (!s.ok()) return fail(s.message());
  pindrel::Result<pindrel::Set> set = pindrel::Set::open(path + ".set");
  if (!set.ok()) return fail(set.status().message());
  pindrel::Result<std::string_view> in_set = set->get(key);
  if (!in_set.ok() || *in_set != *data)
    return fail(path + ".set: " + key + " does not give the same data");
  std::cout << built.version_dir << ": " << built.manifest.shards.size() << " shards\n";
  return 0;
}
