/*
 * Builds a whole set version from records in memory and helps tests alter copies of it. build_set
 * claims a version, opens one Writer per shard, deals the records out, commits each shard file and
 * commits the set last. The first step that fails ends the build with its status.
 */
#include "support/set_build.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "pindrel/database.h"
#include "pindrel/writer.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set_build/commit.h"

namespace pindrel::test {

std::string set_scratch_base() {
  struct stat st;
  return stat("/dev/shm", &st) == 0 && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

std::string copy_set(const std::string& from, const std::string& to) {
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  return to;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // EXPECT_NE records a failure but lets the function go on, and replace at npos would throw.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

Status build_set(const std::string& set_dir, uint32_t shards, const Pairs& pairs, uint32_t keep,
                 std::string* version_dir, const Placement& placement) {
  Result<uint64_t> version = set_begin(set_dir, shards);
  if (!version.ok()) return version.status();
  *version_dir = set_version_dir(set_dir, *version);
  // The position in this vector is the shard number, so a placement must return a value below
  // `shards`.
  std::vector<Writer> writers;
  for (uint32_t i = 0; i < shards; ++i) {
    Result<Writer> w = Writer::create(*version_dir + "/" + set_shard_name(i));
    if (!w.ok()) return w.status();
    writers.push_back(std::move(*w));
  }
  for (const auto& [key, data] : pairs) {
    const uint32_t i = placement ? placement(key, shards) : shard_of(key_hash(key), shards);
    if (Status s = writers[i].add(key, data); !s.ok()) return s;
  }
  // Every shard file has to be finished before set_commit is called on the directory.
  for (Writer& w : writers) {
    if (Status s = w.commit(); !s.ok()) return s;
  }
  Manifest manifest;
  return set_commit(*version_dir, keep, &manifest);
}

}  // namespace pindrel::test
