// The file-system operations of a set's steps: paths, directories synced,
// small files written durably under temporary names.
#pragma once

#include <functional>
#include <string>

#include "pindrel/status.h"

namespace pindrel {

// The directory that holds `path` ("." for a bare name) and the last name in
// it, trailing slashes ignored.
std::string fs_parent(const std::string& path);
std::string fs_base(const std::string& path);

// Forces the directory `dir` (its entries) to stable storage.
Status fs_sync_dir(const std::string& dir);

// A name beside `path` that no other run uses: path, ".tmp-" and 8 random
// letters or digits.
std::string fs_temp_beside(const std::string& path);

// Writes `text` to `path` by way of a temporary file, synced before the
// rename; the directory is not synced here.
Status fs_write_durably(const std::string& path, const std::string& text);

// Reads the file at `path` from its start, a buffer of `buffer` bytes at a
// time, handing each run of bytes read to take(p, n), until the end or until
// take returns false.
Status fs_read_each(const std::string& path, size_t buffer,
                    const std::function<bool(const unsigned char*, size_t)>& take);

// The whole of a file of at most 16 MiB.
Result<std::string> fs_read_small(const std::string& path);

// Removes `path` and everything under it; success when it is not there.
Status fs_remove_tree(const std::string& path);

}  // namespace pindrel
