// Test support: committed versions of a set, made the way a build makes them
// (set_begin, one Writer per shard, set_commit), from records in memory, and
// copies of them for tests to damage.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pindrel/status.h"
#include "support/pairs.h"

namespace pindrel::test {

// Where tests keep their sets: on tmpfs where there is one, since a commit
// syncs files and directories.
std::string set_scratch_base();

// The shard a record goes to; by default the one the shard function gives.
using Placement = std::function<uint32_t(std::string_view key, uint32_t shards)>;

// Claims the next version of `set_dir`, writes `pairs` into its `shards`
// shard files (every file made, empty ones included; each record in its
// shard in input order), commits it keeping `keep` versions, and stores the
// version's directory in *version_dir.
Status build_set(const std::string& set_dir, uint32_t shards, const Pairs& pairs, uint32_t keep,
                 std::string* version_dir, const Placement& placement = nullptr);

// Copies the set in `from` (symbolic links as links) to `to`, a new
// directory, for a test to damage; returns `to`.
std::string copy_set(const std::string& from, const std::string& to);

// `text` with the first `from` replaced by `to`; fails the calling test when
// there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to);

}  // namespace pindrel::test
