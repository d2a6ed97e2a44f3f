#include "set_build/holds.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/files.h"
#include "set/manifest.h"
#include "set/versions.h"
#include "set_build/build_file.h"

namespace pindrel {

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd`, a directory opened as `path`, is still the one that `path`
// names: a removal may have taken it, and another directory the name, since.
bool still_named(int fd, const std::string& path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && held.st_nlink > 0 && stat(path.c_str(), &named) == 0 &&
         same_file(held, named);
}

// Takes a shared flock on `fd`, waiting for an exclusive one to end.
int lock_shared(int fd) {
  while (flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

SetHold& SetHold::operator=(SetHold&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void SetHold::release() {
  if (fd_ >= 0) close(fd_);  // lets go of the lock
  fd_ = -1;
}

Status set_hold(const std::string& version_dir, SetHold* hold) {
  hold->release();
  const int fd = open(version_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return set_version_gone(version_dir);
    return Status::system("unable to open " + version_dir, errno);
  }
  if (const int err = lock_shared(fd); err != 0) {
    close(fd);
    return Status::system("unable to lock " + version_dir, err);
  }
  if (!still_named(fd, version_dir)) {
    close(fd);
    return set_version_gone(version_dir);
  }
  hold->fd_ = fd;
  return Status();
}

Status set_hold_new(const std::string& dir, SetHold* hold) {
  hold->release();
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open " + dir, errno);
  if (const int err = lock_shared(fd); err != 0) {
    close(fd);
    return Status::system("unable to lock " + dir, err);
  }
  if (!still_named(fd, dir)) {
    close(fd);
    return Status::system("unable to open " + dir, ENOENT);
  }
  hold->fd_ = fd;
  return Status();
}

Status set_remove_held_dir(const std::string& dir, bool* removed) {
  *removed = false;
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) {
      *removed = true;
      return Status();
    }
    if (err != ENOTDIR && err != ELOOP) return Status::system("unable to open " + dir, err);
    // A file or a link: nothing can hold it.
    if (unlink(dir.c_str()) != 0 && errno != ENOENT)
      return Status::system("unable to remove " + dir, errno);
    *removed = true;
    return Status();
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Status();  // held: a build or step works on it
    return Status::system("unable to lock " + dir, err);
  }
  if (!still_named(fd, dir)) {  // another removal took it first
    close(fd);
    *removed = true;
    return Status();
  }
  // The manifest goes first, and durably: until then every shard it lists
  // must stay.
  Status s;
  if (unlinkat(fd, SET_MANIFEST, 0) == 0) {
    s = fs_status(fs_fsync_dir(fd), dir);
  } else if (errno != ENOENT) {
    s = Status::system("unable to remove " + dir + "/" + SET_MANIFEST, errno);
  }
  if (s.ok()) s = fs_remove_tree(dir);
  close(fd);
  if (s.ok()) *removed = true;
  return s;
}

}  // namespace pindrel
