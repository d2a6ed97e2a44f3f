#include "set_build/build_input.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pindrel {

namespace {

constexpr int PIPE_BUFFER = 1 << 20;

// The mapped inputs of this process, for the SIGBUS handler: a file that
// another process truncates while it is mapped makes every read of its pages
// past the new end fault. The handler puts zeroed pages there and marks the
// input, so that the parse runs on to a fault of its own or to its end, and
// build_input_parse then reports the read error. Entries are taken and given
// back under guard_mutex; the handler reads them without it.
constexpr int GUARDS = 16;
struct Guard {
  std::atomic<uintptr_t> start{0}, end{0};  // end 0: free
  std::atomic<bool> shrunk{false};
};
Guard guards[GUARDS];
std::mutex guard_mutex;
struct sigaction guard_previous;
bool guard_installed = false;

void guard_handler(int sig, siginfo_t* info, void* context) {
  const uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (Guard& g : guards) {
    const uintptr_t start = g.start.load(), end = g.end.load();
    if (addr < start || addr >= end) continue;
    const uintptr_t from = addr / page * page;
    if (mmap(reinterpret_cast<void*>(from), end - from, PROT_READ | PROT_WRITE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      break;
    g.shrunk.store(true);
    return;  // the read is retried, and finds zeros
  }
  // Not ours: as the handler before this one would have had it.
  if (guard_previous.sa_flags & SA_SIGINFO) {
    guard_previous.sa_sigaction(sig, info, context);
  } else if (guard_previous.sa_handler != SIG_DFL && guard_previous.sa_handler != SIG_IGN) {
    guard_previous.sa_handler(sig);
  } else {
    signal(sig, SIG_DFL);  // the faulting access runs again and ends the process
  }
}

// Enters [start, end) among the guarded mappings; -1 when all entries are
// taken (the mapping then goes unguarded).
int guard_add(const void* start, size_t length) {
  std::lock_guard<std::mutex> lock(guard_mutex);
  if (!guard_installed) {
    struct sigaction action {};
    action.sa_sigaction = guard_handler;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &guard_previous) != 0) return -1;
    guard_installed = true;
  }
  for (int i = 0; i < GUARDS; ++i) {
    if (guards[i].end.load() != 0) continue;
    guards[i].shrunk.store(false);
    guards[i].start.store(reinterpret_cast<uintptr_t>(start));
    guards[i].end.store(reinterpret_cast<uintptr_t>(start) + length);
    return i;
  }
  return -1;
}

void guard_remove(int i) {
  std::lock_guard<std::mutex> lock(guard_mutex);
  guards[i].end.store(0);
  guards[i].start.store(0);
}

}  // namespace

Status build_input_open(BuildInput& source, int fd, const BuildInputOptions& options) {
  source = BuildInput{};
  source.name = options.name;
  struct stat st;
  if (fstat(fd, &st) != 0) return Status::system("unable to read " + source.name, errno);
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
  if (area == MAP_FAILED) return Status::system("unable to map " + source.name, errno);
  source.map = area;
  if (mmap(area, file_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
           at - static_cast<off_t>(skip)) == MAP_FAILED) {
    const Status failed = Status::system("unable to map " + source.name, errno);
    build_input_close(source);
    return failed;
  }
  source.null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source.null_fd < 0) {
    const Status failed = Status::system("unable to open /dev/null", errno);
    build_input_close(source);
    return failed;
  }
  unsigned char* bytes = static_cast<unsigned char*>(area) + skip;
  source.in.fd = source.null_fd;
  source.in.buf = source.in.cur = bytes;
  source.in.end = bytes + source.size;
  source.in.cap = source.size;
  source.in.fixed = true;
  source.mode = ScatterInput::kMapped;
  source.guard = guard_add(area, file_length);
  source.mapped_fd = fd;
  source.mapped_end = static_cast<uint64_t>(at) + source.size;
  lseek(fd, 0, SEEK_END);
  return Status();
}

Status build_input_parse(BuildInput& source, const InputFormat& format, Scatter& sink,
                         InputError* input) {
  *input = InputError{};
  const InputError parsed = input_parse(source.in, format, sink);
  // Cut short before the parse reached the missing pages, the file ends in
  // zeros where its records were: a fault of the input, but not the input's.
  struct stat st;
  const bool cut = source.mapped_fd >= 0 && fstat(source.mapped_fd, &st) == 0 &&
                   static_cast<uint64_t>(st.st_size) < source.mapped_end;
  if (cut || (source.guard >= 0 && guards[source.guard].shrunk.load())) {
    sink.abandon();
    return Status::system("unable to read " + source.name, EIO,
                          "the file shrank while it was read");
  }
  if (parsed.ok()) return sink.finish();
  sink.abandon();
  if (parsed.failure == InputFailure::kSink) return sink.failure();
  if (input_fault(parsed.failure)) *input = parsed;
  return input_failure_status(parsed, format.syntax, source.name);
}

InputFault build_input_fault(const BuildInput& source, InputSyntax syntax,
                             const InputError& fault) {
  InputFault where;
  where.found = true;
  where.offset = fault.offset;
  where.number = fault.number;
  where.looks_like = input_syntax_suggested(source.in, fault, syntax);
  return where;
}

void build_input_close(BuildInput& source) {
  if (source.guard >= 0) guard_remove(source.guard);
  if (source.map != nullptr) {
    munmap(source.map, source.map_length);
  } else {
    std::free(source.in.buf);
  }
  if (source.null_fd >= 0) close(source.null_fd);
  source = BuildInput{};
}

}  // namespace pindrel
