// pindrel-slot-set SET SHARDS < TSV: commits a new version of the set SET
// whose SHARDS shards hold the key<TAB>value lines of standard input, each
// in the shard the redis-slot shard function gives its key, for the cluster
// benchmarks and tests. Prints the version's directory.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "format/slot.h"
#include "pindrel/writer.h"
#include "pindrel/set_build.h"
#include "set/manifest.h"
#include "set/versions.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "pindrel-slot-set: " << why << "\n";
  return 111;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pindrel-slot-set SET SHARDS < TSV\n";
    return 1;
  }
  const std::string set_dir = argv[1];
  const auto shards = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  if (shards == 0 || shards > pindrel::SLOT_COUNT) return fail("SHARDS is 1 to 16384");
  pindrel::Result<uint64_t> version = pindrel::set_begin(set_dir, shards);
  if (!version.ok()) return fail(version.status().message());
  const std::string dir = pindrel::set_version_dir(set_dir, *version);
  std::vector<pindrel::Writer> writers;
  for (uint32_t i = 0; i < shards; ++i) {
    pindrel::Result<pindrel::Writer> w =
        pindrel::Writer::create(dir + "/" + pindrel::set_shard_name(i));
    if (!w.ok()) return fail(w.status().message());
    writers.push_back(std::move(*w));
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string_view key(line.data(), tab);
    const uint32_t shard = pindrel::slot_shard(pindrel::key_slot(key), shards);
    if (pindrel::Status s = writers[shard].add(key, std::string_view(line).substr(tab + 1));
        !s.ok())
      return fail(s.message());
  }
  for (pindrel::Writer& w : writers) {
    if (pindrel::Status s = w.commit(); !s.ok()) return fail(s.message());
  }
  // The manifest names the function the records were placed by: written as
  // a commit writes it, then its function line set.
  pindrel::Manifest manifest;
  if (pindrel::Status s = pindrel::set_commit(dir, 1000, &manifest); !s.ok())
    return fail(s.message());
  manifest.function = pindrel::REDIS_SLOT_FUNCTION;
  const std::string path = dir + "/" + pindrel::SET_MANIFEST, tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  const std::string text = pindrel::manifest_text(manifest);
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
    return fail("unable to write " + path);
  std::cout << dir << "\n";
  return 0;
}
