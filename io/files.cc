/*
 * Handles paths and files on plain POSIX calls, reporting failures as values. A durable write
 * draws a random temporary name, creates that file exclusively, writes, fsyncs and closes it, and
 * only then renames it over the target. The steps that can fail return a FileError holding the
 * call and its errno, which fs_status turns into a message. Reads run through one loop that passes
 * each chunk to a callback, and the path versions of the read and directory sync open a
 * descriptor, call the descriptor version and close it.
 */
#include "io/files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "io/stream.h"

namespace pindrel {

namespace {

// One of the letters or digits of a temporary name.
bool is_temp_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Stops at one character, so "/a/b//" gives "/a/b" while "///" gives "/", and an empty path stays
// empty.
std::string without_trailing_slashes(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string fs_parent(const std::string& path) {
  const std::string p = without_trailing_slashes(path);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // A slash at index 0 is the root itself and must be kept: substr(0, 0) would give an empty
  // string for "/users.db".
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string fs_base(const std::string& path) {
  const std::string p = without_trailing_slashes(path);
  const size_t slash = p.rfind('/');
  // For "/" the slash is also the last character, so the result is empty.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

int fs_temp_name(const std::string& path, std::string* name) {
  static constexpr char LETTERS[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[TEMP_LETTERS];
  while (getentropy(random, sizeof random) != 0) {
    if (errno != EINTR) return errno;
  }
  *name = path;
  name->append(TEMP_INFIX);
  // The array's size counts its terminating null, hence the - 1, which leaves 62 characters: a
  // byte of 200 gives index 14, the letter 'o'.
  for (unsigned char r : random) *name += LETTERS[r % (sizeof LETTERS - 1)];
  return 0;
}

bool fs_is_temp_name(std::string_view name, std::string_view base) {
  // The length test comes first because the later steps rely on it: it keeps substr's start and
  // the step back from the end inside `name`. For "users.db" the length must be 8 + 5 + 8 = 21.
  return name.size() == base.size() + TEMP_INFIX.size() + TEMP_LETTERS && name.starts_with(base) &&
         name.substr(base.size(), TEMP_INFIX.size()) == TEMP_INFIX &&
         std::all_of(name.end() - TEMP_LETTERS, name.end(), is_temp_letter);
}

int fs_create_beside(const std::string& path, std::string* name,
                     const std::function<int(const std::string& name)>& create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (const int err = fs_temp_name(path, name); err != 0) return err;
    // Success leaves by this return too, since 0 is not EEXIST.
    if (const int err = create(*name); err != EEXIST) return err;
  }
  return EEXIST;
}

Status fs_status(const FileError& error, const std::string& path, const std::string& to) {
  switch (error.call) {
    case FileError::kNone:
      return Status();
    case FileError::kCreate:
      return Status::system("unable to create " + path, error.err);
    case FileError::kWrite:
      return Status::system("unable to write " + path, error.err);
    case FileError::kFsync:
    case FileError::kSyncDirectory:
      return Status::system("unable to fsync " + path, error.err);
    case FileError::kClose:
      return Status::system("unable to close " + path, error.err);
    case FileError::kRename:
      return Status::system("unable to rename " + path + " to " + to, error.err);
    case FileError::kOpenDirectory:
      return Status::system("unable to open directory " + path, error.err);
  }
  return Status();
}

FileError fs_fsync_close(int fd) {
  FileError e;
  if (fsync(fd) != 0) e = FileError{FileError::kFsync, errno};
  // An fsync failure is kept over a later close failure, as it came first.
  if (close(fd) != 0 && e.ok()) e = FileError{FileError::kClose, errno};
  return e;
}

FileError fs_fsync_dir(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FileError{FileError::kOpenDirectory, errno};
  const FileError e = fs_fsync_dir(fd);
  close(fd);
  return e;
}

FileError fs_fsync_dir(int dir_fd) {
  if (fsync(dir_fd) != 0) return FileError{FileError::kSyncDirectory, errno};
  return FileError{};
}

Status fs_sync_dir(const std::string& dir) {
  return fs_status(fs_fsync_dir(dir), dir);
}

Status fs_write_durably(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp-XXXXXXXX";  // named so in a message if no name is made
  int fd = -1;
  const int made = fs_create_beside(path, &temp, [&](const std::string& name) {
    // O_EXCL turns an existing file into EEXIST, which makes fs_create_beside draw another name
    // instead of overwriting it.
    fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd < 0 ? errno : 0;
  });
  if (made != 0) return Status::system("unable to create " + temp, made);
  FileError e;
  if (!write_all(fd, reinterpret_cast<const unsigned char*>(text.data()), text.size())) {
    // errno is copied before close, which could change it.
    e = FileError{FileError::kWrite, errno};
    close(fd);
  } else {
    e = fs_fsync_close(fd);
  }
  // Renaming only after a successful fsync and close keeps `path` from ever naming a partly
  // written file.
  if (e.ok() && rename(temp.c_str(), path.c_str()) != 0) e = FileError{FileError::kRename, errno};
  if (e.ok()) return Status();
  unlink(temp.c_str());
  return fs_status(e, temp, path);
}

Status fs_read_each(const std::string& path, size_t buffer,
                    const std::function<bool(const unsigned char*, size_t)>& take) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open " + path, errno);
  const Status s = fs_read_each(fd, path, buffer, take);
  close(fd);
  return s;
}

Status fs_read_each(int fd, const std::string& path, size_t buffer,
                    const std::function<bool(const unsigned char*, size_t)>& take) {
  // `buffer` must be above 0: a read of zero bytes returns 0, which the loop takes for the end of
  // the file.
  std::vector<unsigned char> buf(buffer);
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      // Stopping early counts as success, so a caller that needs to tell it from the end of the
      // file must record it in `take`.
      if (!take(buf.data(), static_cast<size_t>(n))) return Status();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::system("unable to read " + path, errno);
    return Status();
  }
}

Result<std::string> fs_read_small(const std::string& path) {
  std::string text;
  Status s = fs_read_each(path, 4096, [&](const unsigned char* p, size_t n) {
    text.append(reinterpret_cast<const char*>(p), n);
    return text.size() <= (size_t{1} << 24);
  });
  if (!s.ok()) return s;
  return text;
}

Status fs_remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::system("unable to remove " + path, ec.value());
  return Status();
}

}  // namespace pindrel
