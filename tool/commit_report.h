// What the set builders (pindrel-build --shards, pindrel-set commit) say on
// standard error after a commit that succeeded, beyond success itself.
#pragma once

#include <string>

#include "pindrel/set_build.h"

namespace pindrel::cli {

// For the command `name`, the commit of `version_dir`: that a newer version
// stays live, when this one did not go live; a warning for what it could not
// remove of what is no longer kept. Neither changes the exit status.
void commit_report_write(const char* name, const std::string& version_dir,
                         const SetCommitReport& report);

}  // namespace pindrel::cli
