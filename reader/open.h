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

// The size of the file open as `fd`; kSystem, as the readers say it, when it
// cannot be looked at or is not a regular file ("unable to read PATH: Is a
// directory", "unable to read PATH: not a regular file").
Result<uint64_t> regular_file_size(int fd, const std::string& path);

}  // namespace pindrel
