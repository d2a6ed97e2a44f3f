/*
 * Finds a set's versions by reading the directory afresh on each call, keeping nothing between
 * calls. set_list_versions scans, filters and sorts the entries, and set_version_before picks from
 * that sorted list. set_live_name reads the link separately, so its answer and a listing may
 * describe different moments.
 */
#include "set/versions.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "set/manifest.h"

namespace pindrel {

std::string set_version_dir(const std::string& set_dir, uint64_t version) {
  return set_dir + "/" + set_version_name(version);
}

std::string set_live_name(const std::string& set_dir) {
  char target[256];
  const std::string current = set_dir + "/" + SET_CURRENT;
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t n = readlink(current.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

Result<std::vector<SetVersionEntry>> set_list_versions(const std::string& set_dir) {
  DIR* dir = opendir(set_dir.c_str());
  if (dir == nullptr) return Status::system("unable to read directory " + set_dir, errno);
  std::vector<SetVersionEntry> versions;
  Status s;
  for (;;) {
    // A null from readdir means either the end or an error, told apart only by errno, which calls
    // later in the loop body may have set.
    errno = 0;
    const struct dirent* e = readdir(dir);
    if (e == nullptr) {
      if (errno != 0) s = Status::system("unable to read directory " + set_dir, errno);
      break;
    }
    uint64_t number;
    if (!set_version_number(e->d_name, &number)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;  // gone meanwhile, or not a directory
    const std::string manifest = std::string(e->d_name) + "/" + SET_MANIFEST;
    versions.push_back(
        {number, fstatat(dirfd(dir), manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0});
  }
  closedir(dir);
  if (!s.ok()) return s;
  std::sort(versions.begin(), versions.end(),
            [](const SetVersionEntry& a, const SetVersionEntry& b) { return a.number < b.number; });
  return versions;
}

uint64_t set_version_before(const std::string& set_dir, uint64_t version) {
  uint64_t before = 0;
  if (Result<std::vector<SetVersionEntry>> all = set_list_versions(set_dir); all.ok()) {
    for (const SetVersionEntry& e : *all) {
      // The list ascends, so the last match is the largest: with 3 and 5 complete and 6 not,
      // version 7 gives 5.
      if (e.complete && e.number < version) before = e.number;
    }
  }
  return before;
}

}  // namespace pindrel
