// The versions in a set's directory, as a reader finds them: the version
// directories by number, which of them are complete (a MANIFEST is there),
// and the one CURRENT names. How a build makes, holds and removes them is the
// build's (set_build/holds.h, set_build/build_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pindrel/set.h"
#include "pindrel/status.h"

namespace pindrel {

// The name that CURRENT in `set_dir` points at, or "" when there is no such
// link.
std::string set_live_name(const std::string& set_dir);

struct SetVersionEntry {
  uint64_t number;
  bool complete;  // a MANIFEST is there
};

// The version directories of `set_dir` (directories named as
// set_version_name names them, not symbolic links), by ascending number.
Result<std::vector<SetVersionEntry>> set_list_versions(const std::string& set_dir);

// The newest complete version of `set_dir` older than `version`, or 0 when
// there is none (or the directory cannot be read).
uint64_t set_version_before(const std::string& set_dir, uint64_t version);

}  // namespace pindrel
