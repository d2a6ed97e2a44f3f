#include "io/files.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace pindrel {

std::string fs_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::string fs_base(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Status fs_sync_dir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open directory " + dir, errno);
  Status s;
  if (fsync(fd) != 0) s = Status::system("unable to fsync " + dir, errno);
  close(fd);
  return s;
}

std::string fs_temp_beside(const std::string& path) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8] = {};
  if (getentropy(random, sizeof random) != 0) {
    for (size_t i = 0; i < sizeof random; ++i)
      random[i] = static_cast<unsigned char>(getpid() >> i);
  }
  std::string name = path + ".tmp-";
  for (unsigned char r : random) name += LETTERS[r % (sizeof LETTERS - 1)];
  return name;
}

Status fs_write_durably(const std::string& path, const std::string& text) {
  const std::string temp = fs_temp_beside(path);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::system("unable to create " + temp, errno);
  Status s;
  for (size_t done = 0; done < text.size() && s.ok();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      s = Status::system("unable to write " + temp, errno);
    } else if (n == 0) {
      s = Status::system("unable to write " + temp, ENOSPC);
    }
  }
  if (s.ok() && fsync(fd) != 0) s = Status::system("unable to fsync " + temp, errno);
  if (close(fd) != 0 && s.ok()) s = Status::system("unable to close " + temp, errno);
  if (s.ok() && rename(temp.c_str(), path.c_str()) != 0)
    s = Status::system("unable to rename " + temp + " to " + path, errno);
  if (!s.ok()) unlink(temp.c_str());
  return s;
}

Status fs_read_each(const std::string& path, size_t buffer,
                    const std::function<bool(const unsigned char*, size_t)>& take) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::system("unable to open " + path, errno);
  std::vector<unsigned char> buf(buffer);
  Status s;
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (!take(buf.data(), static_cast<size_t>(n))) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s = Status::system("unable to read " + path, errno);
    break;
  }
  close(fd);
  return s;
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
