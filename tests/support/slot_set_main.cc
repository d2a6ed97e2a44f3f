// pindrel_test_slot_set SET SHARDS < TSV: commits a new version of SET whose
// shards hold the records of the key<TAB>value lines of standard input as
// the redis-slot shard function places them, for the cluster tests. Prints
// the version's directory.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "format/slot.h"
#include "support/set_build.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pindrel_test_slot_set SET SHARDS < TSV\n";
    return 1;
  }
  const std::string set_dir = argv[1];
  const auto shards = static_cast<uint32_t>(std::stoul(argv[2]));
  pindrel::test::Pairs pairs;
  std::string line;
  while (std::getline(std::cin, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    pairs.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  std::string version_dir;
  const pindrel::Status s = pindrel::test::build_set(
      set_dir, shards, pairs, 100, &version_dir, [](std::string_view key, uint32_t n) {
        return pindrel::slot_shard(pindrel::key_slot(key), n);
      });
  if (!s.ok()) {
    std::cerr << s.message() << "\n";
    return 111;
  }
  // The manifest names the function the records were placed by.
  const std::string manifest = version_dir + "/MANIFEST";
  std::ifstream in(manifest);
  std::stringstream text;
  text << in.rdbuf();
  std::string t = text.str();
  const std::string from = "shard-function fmix32-mulshift\n";
  const size_t at = t.find(from);
  if (at == std::string::npos) return 111;
  t.replace(at, from.size(), std::string("shard-function ") + pindrel::REDIS_SLOT_FUNCTION + "\n");
  {
    std::ofstream out(manifest + ".tmp");
    out << t;
  }
  if (std::rename((manifest + ".tmp").c_str(), manifest.c_str()) != 0) return 111;
  std::cout << version_dir << "\n";
  return 0;
}
