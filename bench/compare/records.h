// Reading pindrel's input syntax for the comparison tools: the whole stream in
// memory, then its records one by one, or all of them sorted by key.
//
// Each record is a lead byte (anything but a line feed), "KEYLEN,DATALEN:",
// the key, "->", the data and a line feed; one more line feed ends the stream.
// These helpers exit with one diagnostic line on any fault: they serve small
// command-line tools and nothing else.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace compare {

// Set by each tool's main before anything can fail.
inline const char* tool_name = "pindrel-compare";

[[noreturn]] inline void quit(const std::string& message, int status = 111) {
  std::fprintf(stderr, "%s: fatal: %s\n", tool_name, message.c_str());
  std::exit(status);
}

[[noreturn]] inline void quit_errno(const std::string& what) {
  quit(what + ": " + std::strerror(errno));
}

// Everything on descriptor `fd` up to its end. Sizes the buffer once from
// fstat when `fd` is a regular file, so a large input is not copied as the
// buffer grows.
inline std::string read_all(int fd, const char* name) {
  std::string buf;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at >= 0 && st.st_size > at) buf.reserve(static_cast<size_t>(st.st_size - at) + 1);
  }
  constexpr size_t CHUNK = size_t{1} << 20;
  size_t len = 0;
  for (;;) {
    if (buf.size() < len + CHUNK) buf.resize(std::max(buf.capacity(), len + CHUNK));
    ssize_t got = read(fd, buf.data() + len, buf.size() - len);
    if (got < 0) {
      if (errno == EINTR) continue;
      quit_errno(std::string("unable to read ") + name);
    }
    if (got == 0) break;
    len += static_cast<size_t>(got);
  }
  buf.resize(len);
  return buf;
}

// Walks the records of a stream held in memory. next() returns false at the
// final line feed; a malformed stream ends the process with the offset at
// fault.
class RecordReader {
 public:
  explicit RecordReader(std::string_view input) : in_(input) {}

  bool next(std::string_view& key, std::string_view& data) {
    if (at_ >= in_.size()) fault("the input ends before its final line feed");
    if (in_[at_] == '\n') return false;
    ++at_;  // lead byte
    const size_t key_len = number(',');
    const size_t data_len = number(':');
    if (in_.size() - at_ < key_len) fault("the key runs past the end of the input");
    key = in_.substr(at_, key_len);
    at_ += key_len;
    if (in_.substr(at_, 2) != "->") fault("expected '->' after the key");
    at_ += 2;
    if (in_.size() - at_ < data_len) fault("the data runs past the end of the input");
    data = in_.substr(at_, data_len);
    at_ += data_len;
    if (at_ >= in_.size() || in_[at_] != '\n') fault("expected a line feed after the data");
    ++at_;
    return true;
  }

 private:
  // A decimal length followed by `end`.
  size_t number(char end) {
    const size_t start = at_;
    uint64_t value = 0;
    while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') {
      value = value * 10 + static_cast<uint64_t>(in_[at_] - '0');
      if (value > UINT32_MAX) fault("a length exceeds 2^32 - 1");
      ++at_;
    }
    if (at_ == start) fault("expected a decimal length");
    if (at_ >= in_.size() || in_[at_] != end) fault(std::string("expected '") + end + "'");
    ++at_;
    return static_cast<size_t>(value);
  }

  [[noreturn]] void fault(const std::string& what) const {
    quit("bad input at offset " + std::to_string(at_) + ": " + what, 1);
  }

  std::string_view in_;
  size_t at_ = 0;
};

// One record of a stream held in memory, as a sort moves it.
struct SortedRecord {
  uint64_t prefix;  // the key's first 8 bytes, big-endian, zero-padded
  uint64_t key;     // offset of the key in the stream; the data follows "->"
  uint32_t key_size;
  uint32_t data_size;
};

// The key and the data of a record of `input` (the stream it was read from).
inline std::string_view record_key(std::string_view input, const SortedRecord& r) {
  return std::string_view(input.data() + r.key, r.key_size);
}

inline std::string_view record_data(std::string_view input, const SortedRecord& r) {
  return std::string_view(input.data() + r.key + r.key_size + 2, r.data_size);
}

// The records of `input`, a whole stream, sorted by key in byte order (a key
// before the longer keys it begins), the order of the stores that keep keys
// sorted; records of one key stay in input order, or with `then_data` are
// sorted by their data in the same order. The first 8 key bytes, held in the
// record, settle nearly every comparison without touching the input:
// comparing the keys in place took two thirds of the time, in cache misses.
inline std::vector<SortedRecord> sort_records(std::string_view input, bool then_data) {
  const auto prefix_of = [](std::string_view key) {
    uint64_t p = 0;
    for (size_t i = 0; i < 8; ++i)
      p = p << 8 | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return p;
  };
  std::vector<SortedRecord> records;
  RecordReader reader(input);
  for (std::string_view key, data; reader.next(key, data);) {
    records.push_back({prefix_of(key), static_cast<uint64_t>(key.data() - input.data()),
                       static_cast<uint32_t>(key.size()), static_cast<uint32_t>(data.size())});
  }
  // Equal prefixes with unequal keys only happen past the 8th byte, or when a
  // key is shorter than 8 and ends in zero bytes: the whole keys decide.
  std::stable_sort(records.begin(), records.end(),
                   [input, then_data](const SortedRecord& a, const SortedRecord& b) {
                     if (a.prefix != b.prefix) return a.prefix < b.prefix;
                     if (const int c = record_key(input, a).compare(record_key(input, b)); c != 0)
                       return c < 0;
                     return then_data && record_data(input, a) < record_data(input, b);
                   });
  return records;
}

// Buffered writes to standard output; a failed write ends the process.
class Output {
 public:
  Output() { buf_.reserve(SIZE); }
  ~Output() { flush(); }

  void put(std::string_view s) {
    if (buf_.size() + s.size() > SIZE) flush();
    if (s.size() >= SIZE) return write_all(s);
    buf_.append(s);
  }
  void put(char c) {
    if (buf_.size() == SIZE) flush();
    buf_.push_back(c);
  }
  void flush() {
    write_all(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t SIZE = size_t{1} << 20;

  static void write_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t put = write(1, s.data(), s.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        quit_errno("unable to write the output");
      }
      s.remove_prefix(static_cast<size_t>(put));
    }
  }

  std::string buf_;
};

}  // namespace compare
