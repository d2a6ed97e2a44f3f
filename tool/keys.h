// The keys of a batch lookup, read from a file or standard input: one per
// line or each ended by a NUL, handed out in batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel::cli {

class KeyReader {
 public:
  // Reads `path`, or standard input for "-". With end '\n', a carriage
  // return before a line feed is not part of the key; with `unescape`, the
  // four escapes of forms.h stand for the bytes they name. A last key without
  // its end counts; an empty input has no keys.
  KeyReader(const std::string& path, char end, bool unescape);
  ~KeyReader();
  KeyReader(const KeyReader&) = delete;
  KeyReader& operator=(const KeyReader&) = delete;

  // Fills `keys` with the next keys, at least one and at most `most`. Their
  // bytes stay valid until the following call. False at the end of the input
  // and on a failure, which failure() then tells; the keys before a key that
  // fails come first, in a batch of their own.
  bool next(std::vector<std::string_view>& keys, size_t most);

  // The number from 1 of keys[i] of the last batch: its line, with '\n'.
  uint64_t number(size_t i) const { return first_ + i; }
  // "FILE: line N" (or "key N" with NUL ends): where keys[i] of the last batch stands.
  std::string where(size_t i) const;
  // The name of the input in messages: the path, or "standard input".
  const std::string& name() const { return name_; }

  // After next() returned false: the diagnostic, and its exit status; empty
  // at a plain end of input.
  const std::string& failure() const { return failure_; }
  int failure_status() const { return failure_status_; }

 private:
  bool fill();
  void fail(std::string message, int status);
  bool take(char* begin, size_t n, std::vector<std::string_view>& keys);

  int fd_ = -1;
  bool close_ = false;
  std::string name_;
  char end_;
  bool unescape_;
  std::vector<char> buffer_;
  uint64_t base_ = 0;  // the offset in the input of buffer_[0], for messages
  size_t begin_ = 0;   // the first byte not yet handed out
  size_t filled_ = 0;
  // Bytes from begin_ on known to hold no key end: a key longer than one read
  // is searched once, not again after every read.
  size_t searched_ = 0;
  bool eof_ = false;
  uint64_t first_ = 1;  // number of the batch's first key
  uint64_t next_ = 1;   // number of the next key to hand out
  std::string failure_;
  int failure_status_ = 0;
};

}  // namespace pindrel::cli
