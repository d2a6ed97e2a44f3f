// Test support: temporary directories, whole-file I/O and running a built
// program with real standard input, output and error.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace pindrel::test {

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  // Under $TMPDIR, else /tmp; or under `base`, such as /dev/shm for tests that
  // write many small files.
  TempDir();
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string cwd;                 // working directory of the child; empty: inherit
  std::string stdin_path;          // file opened as standard input; empty: /dev/null
  int stdin_fd = -1;               // or an open descriptor to pass as standard input
  std::string stdout_path;         // file opened as standard output; empty: captured in `out`
  bool close_stdout = false;       // start the child with standard output closed
  off_t file_size_limit = -1;      // RLIMIT_FSIZE for the child, with SIGXFSZ ignored
  off_t address_space_limit = -1;  // RLIMIT_AS for the child
  unsigned alarm_seconds = 0;      // SIGALRM ends a child that hangs this long; 0: never
  std::vector<std::string> env;    // NAME=value settings added to the child's environment
};

// Runs `argv` (argv[0] is the program's path) and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options);

// Waits for the child `pid`: its exit status, or 128 + the signal that ended
// it; -1 when waitpid fails.
int wait_for(pid_t pid);

// Writes n bytes to fd, retrying short and interrupted writes. False when a
// write fails or stores nothing, as to a pipe whose reader has gone.
bool write_fully(int fd, const char* p, size_t n);

}  // namespace pindrel::test
