#include "keys.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "exit_status.h"
#include "forms.h"
#include "pindrel/escape.h"

namespace pindrel::cli {

namespace {

// Big enough that reads cost little beside the lookups; doubled for a key
// that does not fit.
constexpr size_t READ_BUFFER = size_t{1} << 20;

}  // namespace

KeyReader::KeyReader(const std::string& path, char end, bool unescape)
    : name_(path == "-" ? "standard input" : path), end_(end), unescape_(unescape) {
  if (path == "-") {
    fd_ = 0;
  } else {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) fail("unable to open " + path + ": " + std::strerror(errno), EXIT_SYSTEM);
    close_ = fd_ >= 0;
  }
  buffer_.resize(READ_BUFFER);
}

KeyReader::~KeyReader() {
  if (close_) close(fd_);
}

std::string KeyReader::where(size_t i) const {
  return name_ + (end_ == '\n' ? ": line " : ": key ") + std::to_string(number(i));
}

void KeyReader::fail(std::string message, int status) {
  failure_ = std::move(message);
  failure_status_ = status;
}

// Moves the bytes not yet handed out to the front, making the buffer larger
// when they fill it, and reads more after them. False on a read error.
bool KeyReader::fill() {
  base_ += begin_;
  std::memmove(buffer_.data(), buffer_.data() + begin_, filled_ - begin_);
  filled_ -= begin_;
  begin_ = 0;
  if (filled_ == buffer_.size()) buffer_.resize(2 * buffer_.size());
  for (;;) {
    ssize_t n = read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      fail("unable to read " + name_ + ": " + std::strerror(errno), EXIT_SYSTEM);
      return false;
    }
    if (n == 0) eof_ = true;
    filled_ += static_cast<size_t>(n);
    return true;
  }
}

// Adds the key of the n bytes at `begin`, once its end is taken off.
bool KeyReader::take(char* begin, size_t n, std::vector<std::string_view>& keys) {
  if (end_ == '\n' && n > 0 && begin[n - 1] == '\r') --n;
  size_t bad = 0;
  if (unescape_ && !text_unescape(begin, &n, &bad)) {
    const uint64_t at = base_ + static_cast<uint64_t>(begin - buffer_.data()) + bad;
    fail(where(keys.size()) + ", byte " + std::to_string(at) + ": " + ESCAPE_FAULT, EXIT_USAGE);
    return false;
  }
  keys.emplace_back(begin, n);
  ++next_;
  return true;
}

bool KeyReader::next(std::vector<std::string_view>& keys, size_t most) {
  keys.clear();
  first_ = next_;
  if (fd_ < 0 || !failure_.empty()) return false;
  while (keys.size() < most) {
    char* begin = buffer_.data() + begin_;
    const size_t left = filled_ - begin_;
    if (void* end = std::memchr(begin + searched_, end_, left - searched_)) {
      const size_t n = static_cast<size_t>(static_cast<char*>(end) - begin);
      // A key that fails ends the batch before it: the keys read so far
      // are handed out, and the next call reports the failure.
      if (!take(begin, n, keys)) return !keys.empty();
      begin_ += n + 1;
      searched_ = 0;
      continue;
    }
    searched_ = left;
    // The bytes left hold no whole key. Moving them would move the keys of
    // this batch: hand those out first.
    if (!keys.empty()) break;
    if (eof_) {
      if (left > 0 && !take(begin, left, keys)) return !keys.empty();
      begin_ = filled_;
      searched_ = 0;
      break;
    }
    if (!fill()) return false;
  }
  return !keys.empty();
}

}  // namespace pindrel::cli
