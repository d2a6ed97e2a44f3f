// Opening a database on a descriptor the caller opened itself: a set's
// reader opens each shard relative to its version's directory, refusing a
// symbolic link, and hands the descriptor over.
#pragma once

#include <string>

#include "pindrel/database.h"

namespace pindrel {

// As Database::open, on `fd`, a descriptor open for reading, which it closes
// whatever happens; `path` names the file in messages.
Result<Database> database_open_fd(int fd, const std::string& path, const OpenOptions& options);

}  // namespace pindrel
