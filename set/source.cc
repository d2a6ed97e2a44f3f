#include "set/source.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

constexpr int PIPE_BUFFER = 1 << 20;

}  // namespace

Status set_source_open(SetSource& source, int fd, const SetSourceOptions& options) {
  source = SetSource{};
  struct stat st;
  if (fstat(fd, &st) != 0) return Status::system("unable to read the input", errno);
  const off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : -1;
  if (at >= 0 && st.st_size >= at) source.size = static_cast<uint64_t>(st.st_size - at);
  if (!options.map || source.size == 0) {
    // A pipe holds 64 KiB unless asked for more: each read then gives little,
    // and the records cut by the reads' ends come in pieces. The most a
    // process may ask for (1 MiB by default) took 0.90 of the time for 2.9 GB
    // from `cat` into 8 shards; the pipe itself is the limit then.
    if (S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, PIPE_BUFFER);
    if (!input_open(source.in, fd, options.buffer))
      return Status::error(ErrorCode::kNoMemory, "out of memory");
    return Status();
  }
  // The whole file from its current offset, then zeroed pages for the
  // overreads past its end: an anonymous area first, the file over it.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t skip = static_cast<size_t>(at) % page;
  const size_t file_length = skip + source.size;
  source.map_length = (file_length + IO_SLACK + page - 1) / page * page;
  void* area =
      mmap(nullptr, source.map_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return Status::system("unable to map the input", errno);
  source.map = area;
  if (mmap(area, file_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
           at - static_cast<off_t>(skip)) == MAP_FAILED) {
    const int err = errno;
    set_source_close(source);
    return Status::system("unable to map the input", err);
  }
  source.null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source.null_fd < 0) {
    const int err = errno;
    set_source_close(source);
    return Status::system("unable to open /dev/null", err);
  }
  unsigned char* bytes = static_cast<unsigned char*>(area) + skip;
  source.in.fd = source.null_fd;
  source.in.buf = source.in.cur = bytes;
  source.in.end = bytes + source.size;
  source.in.cap = source.size;
  source.in.fixed = true;
  source.mode = ScatterInput::kMapped;
  lseek(fd, 0, SEEK_END);
  return Status();
}

void set_source_close(SetSource& source) {
  if (source.map != nullptr) {
    munmap(source.map, source.map_length);
  } else {
    std::free(source.in.buf);
  }
  if (source.null_fd >= 0) close(source.null_fd);
  source = SetSource{};
}

}  // namespace pindrel
