/*
 * Reads back what a version directory says of itself, from its BUILD file while it is being built
 * and from its manifest once it has one. set_build_shard_count parses BUILD and serves both the
 * commit check and the listing, which falls back on it when no manifest parses. A missing BUILD is
 * turned into an explained error by set_version_gone.
 */
#include "set_build/build_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "io/files.h"
#include "set/manifest.h"
#include "set/shard.h"
#include "set/versions.h"

namespace pindrel {

Status set_version_gone(const std::string& version_dir) {
  std::string reason = std::strerror(ENOENT);
  uint64_t version, live;
  const std::string set_dir = fs_parent(version_dir);
  // Both numbers are set only if both names parse, so the comparison comes last. Version 4 with 6
  // live gets the longer reason; with 4 itself live it does not.
  if (set_version_number(fs_base(version_dir), &version) &&
      set_version_number(set_live_name(set_dir), &live) && live > version) {
    reason += " (" + set_version_name(live) +
              ", newer, is live: a commit removes the older versions that no build or step "
              "holds at the time)";
  }
  return Status::system("unable to open " + version_dir + "/" + SET_BUILD, ENOENT, reason);
}

Result<uint32_t> set_build_shard_count(const std::string& version_dir) {
  Result<std::string> text = fs_read_small(version_dir + "/" + SET_BUILD);
  if (!text.ok()) {
    if (text.status().error_number() == ENOENT) return set_version_gone(version_dir);
    return text.status();
  }
  unsigned long shards = 0;
  char tail = 0;
  // Two conversions are needed, so a count with nothing after it fails, as does "8x". Text after
  // the count's newline is not examined, which leaves room for the held line.
  if (std::sscanf(text->c_str(), "pindrel-set-build 1\nshards %lu%c", &shards, &tail) != 2 ||
      tail != '\n' || shards == 0 || shards > MAX_SHARDS)
    return Status::error(ErrorCode::kCorrupt,
                         version_dir + "/" + SET_BUILD + " is not a set build's description");
  return static_cast<uint32_t>(shards);
}

bool set_version_awaits_commit(const std::string& version_dir) {
  Result<std::string> text = fs_read_small(version_dir + "/" + SET_BUILD);
  std::string held_line = "\n";  // piece by piece: a chain of + draws a false -Wrestrict
  held_line.append(SET_BUILD_HELD).append("\n");
  // The newlines on both sides make only a whole line match; the one that ends the count line can
  // serve as the first.
  if (!text.ok() || text->find(held_line) != std::string::npos) return false;
  Result<uint32_t> shards = set_build_shard_count(version_dir);
  if (!shards.ok()) return false;
  for (uint32_t i = 0; i < *shards; ++i) {
    struct stat st;
    if (stat((version_dir + "/" + set_shard_name(i)).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return false;
  }
  return true;
}

Result<std::vector<SetVersionFacts>> set_describe_versions(const std::string& set_dir) {
  Result<std::vector<SetVersionEntry>> all = set_list_versions(set_dir);
  if (!all.ok()) return all.status();
  const std::string live = set_live_name(set_dir);
  std::vector<SetVersionFacts> facts;
  for (const SetVersionEntry& e : *all) {
    SetVersionFacts f;
    f.number = e.number;
    f.live = set_version_name(e.number) == live;
    const std::string dir = set_version_dir(set_dir, e.number);
    struct stat st;
    // The directory's own time is a fallback, replaced below when the manifest or BUILD can be
    // examined.
    if (stat(dir.c_str(), &st) == 0) f.time = st.st_mtime;
    Result<std::string> text = fs_read_small(dir + "/" + SET_MANIFEST);
    Manifest m;
    std::string error;
    // Stricter than the listing's flag, which asks only whether a manifest exists.
    if (text.ok() && manifest_parse(*text, &m, &error)) {
      f.complete = true;
      f.shards = static_cast<uint32_t>(m.shards.size());
      for (const ManifestShard& shard : m.shards) {
        f.records += shard.records;
        f.bytes += shard.size;
      }
      if (stat((dir + "/" + SET_MANIFEST).c_str(), &st) == 0) f.time = st.st_mtime;
    } else {
      // Only an absent manifest is not damage: one that was read but did not parse counts, and so
      // does one that could not be read for another reason.
      f.damaged = text.ok() || text.status().error_number() != ENOENT;
      if (Result<uint32_t> shards = set_build_shard_count(dir); shards.ok()) f.shards = *shards;
      if (stat((dir + "/" + SET_BUILD).c_str(), &st) == 0) f.time = st.st_mtime;
    }
    facts.push_back(f);
  }
  return facts;
}

}  // namespace pindrel
