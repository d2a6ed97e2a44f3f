// The floor for files: paths, temporary names, the calls that make a write
// durable (fsync and close, the directory's fsync, a small file written
// whole), whole-file reads and the removal of a tree. Everything above that
// names a temporary file, syncs one or syncs a directory does it here, with
// the streams of io/stream.h, so that each of those steps is written once.
//
// Nothing here prints or exits. A call that can fail returns a Status that
// names the path and the system's reason, or, where a caller tells the steps
// apart in words of its own (the database file being built), a FileError.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "pindrel/status.h"

namespace pindrel {

// The directory that holds `path` ("." for a bare name, "/" for one in the
// root) and the last name in it, trailing slashes ignored.
std::string fs_parent(const std::string& path);
std::string fs_base(const std::string& path);

// --- temporary names ---------------------------------------------------------

// A temporary name is the final one, TEMP_INFIX and TEMP_LETTERS random
// letters or digits: "users.db.tmp-Xq3vTb9a".
inline constexpr std::string_view TEMP_INFIX = ".tmp-";
inline constexpr size_t TEMP_LETTERS = 8;

// Stores in *name a temporary name beside `path`, its letters drawn from
// getentropy (retried while a signal interrupts it). Returns 0, or
// getentropy's error number when the system gives no random bytes (ENOSYS
// on a kernel without getrandom): then no name is made, rather than one that
// another run could predict or repeat.
int fs_temp_name(const std::string& path, std::string* name);

// Whether `name` is a temporary name of `base` (a last name): base,
// TEMP_INFIX and exactly TEMP_LETTERS letters or digits, whatever the locale.
bool fs_is_temp_name(std::string_view name, std::string_view base);

// Makes something under a temporary name beside `path`: create(name) makes
// it and returns 0, or an error number, EEXIST meaning that the name is taken
// and another is tried, up to 100 names. Returns 0, create's error number,
// fs_temp_name's, or EEXIST when every name was taken; *name holds the name
// tried last either way, and is left alone when fs_temp_name made none.
int fs_create_beside(const std::string& path, std::string* name,
                     const std::function<int(const std::string& name)>& create);

// --- durable writes ----------------------------------------------------------

// The system call of a file operation that failed, and its error number.
struct FileError {
  enum Call { kNone, kCreate, kWrite, kFsync, kClose, kRename, kOpenDirectory, kSyncDirectory };
  Call call = kNone;
  int err = 0;
  bool ok() const { return call == kNone; }
};

// The failure in words: "unable to create PATH", "unable to write PATH",
// "unable to fsync PATH", "unable to close PATH", "unable to rename PATH to
// TO", "unable to open directory PATH", "unable to fsync PATH" (a directory),
// then the system's reason. PATH is what the failed call was given.
Status fs_status(const FileError& error, const std::string& path, const std::string& to = "");

// Forces the file open as `fd` to stable storage and closes fd, which is
// closed whatever happens: kFsync or kClose.
FileError fs_fsync_close(int fd);

// Forces the entries of the directory `dir` to stable storage, which a
// rename or a new name in it needs to survive a crash: kOpenDirectory or
// kSyncDirectory.
FileError fs_fsync_dir(const std::string& dir);

// The same for a directory the caller holds open as `dir_fd` (for its lock,
// say), which stays open: kSyncDirectory.
FileError fs_fsync_dir(int dir_fd);

// fs_fsync_dir in words, as fs_status gives them.
Status fs_sync_dir(const std::string& dir);

// Writes `text` to `path` by way of a temporary file beside it, created
// exclusively, forced to stable storage and renamed over `path`; on failure
// the temporary file is removed and `path` is untouched. The directory is
// not synced here: a caller that writes several files syncs it once.
Status fs_write_durably(const std::string& path, const std::string& text);

// --- reading and removing ----------------------------------------------------

// Reads the file at `path` from its start, a buffer of `buffer` bytes at a
// time, handing each run of bytes read to take(p, n), until the end or until
// take returns false: "unable to open PATH" or "unable to read PATH" and the
// system's reason when a call fails.
Status fs_read_each(const std::string& path, size_t buffer,
                    const std::function<bool(const unsigned char*, size_t)>& take);
// The same on `fd`, open already (and left open), from its offset; `path`
// names it in messages.
Status fs_read_each(int fd, const std::string& path, size_t buffer,
                    const std::function<bool(const unsigned char*, size_t)>& take);

// The whole of a file of at most 16 MiB.
Result<std::string> fs_read_small(const std::string& path);

// Removes `path` and everything under it; success when it is not there.
Status fs_remove_tree(const std::string& path);

}  // namespace pindrel
