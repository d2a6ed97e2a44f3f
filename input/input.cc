/*
 * Turns a failed parse into what a user is told: a guess at the syntax the input was really in,
 * and a status carrying the message. Both work from the InputError that a parser returned. The
 * guess also reads the input's buffer, so it must be made before that buffer is refilled or
 * released; the status needs only the error, the syntax and the name.
 */
#include "input/input.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pindrel {

namespace {

// The length fields follow a record's lead byte directly, so text in another syntax tends to fail
// here first.
bool length_fault(InputFailure failure) {
  return failure == InputFailure::kKeyLength || failure == InputFailure::kKeyLengthRange ||
         failure == InputFailure::kDataLength || failure == InputFailure::kDataLengthRange;
}

}  // namespace

InputSyntax input_syntax_suggested(const Input& in, const InputError& error, InputSyntax syntax) {
  // Where the byte at fault lies in the buffer; a fault whose line has left
  // the buffer suggests nothing. Offsets are taken modulo 2^64, as
  // input_offset's are.
  const uint64_t at = error.offset - in.base;
  // An offset below in.base wraps to a huge number and fails this test: base 4096 and offset 100
  // give 2^64 - 3996. Equality passes, since a fault at the end of input lies just past the last
  // byte.
  if (!input_fault(error.failure) || in.buf == nullptr ||
      at > static_cast<uint64_t>(in.end - in.buf))
    return syntax;
  const unsigned char* begin = in.buf + at;
  while (begin > in.buf && begin[-1] != '\n') --begin;
  // Searching from the fault itself keeps the right line when the byte at fault is its line feed.
  const unsigned char* end = input_detail::find_byte(in.buf + at, in.end, '\n');
  if (end == nullptr) end = in.end;
  const std::string_view line(reinterpret_cast<const char*>(begin),
                              static_cast<size_t>(end - begin));
  const bool tab = line.find('\t') != std::string_view::npos;
  const bool comma = line.find(',') != std::string_view::npos;
  switch (syntax) {
    case InputSyntax::kRecords:
      // Once one record has parsed, the syntax is taken as right. For "a\tb" the lead byte is 'a',
      // the tab is no digit, and the tab then suggests TSV.
      if (error.number != 1 || !length_fault(error.failure)) break;
      if (tab) return InputSyntax::kTsv;
      if (comma && line.find("->") == std::string_view::npos) return InputSyntax::kCsv;
      break;
    case InputSyntax::kTsv:
      if (error.failure == InputFailure::kNoTab && comma) return InputSyntax::kCsv;
      break;
    case InputSyntax::kCsv:
      if (error.failure == InputFailure::kFewFields && tab) return InputSyntax::kTsv;
      break;
  }
  return syntax;
}

Status input_failure_status(const InputError& error, InputSyntax syntax, const std::string& name) {
  switch (error.failure) {
    case InputFailure::kRead:
      return Status::system(name.empty() ? "unable to read" : "unable to read " + name, error.err);
    case InputFailure::kNoMemory:
      return Status::error(ErrorCode::kNoMemory,
                           name.empty() ? "out of memory" : name + ": out of memory");
    // Neither has a place in the input to report, so name and position are left out.
    case InputFailure::kNone:
    case InputFailure::kSink:
      return Status::error(ErrorCode::kInvalidUse, input_failure_text(error.failure));
    default:
      break;
  }
  if (name.empty()) return Status::error(ErrorCode::kInvalidUse, "bad input format");
  return Status::error(ErrorCode::kInvalidUse, name + ": " + input_number_unit(syntax) + " " +
                                                   std::to_string(error.number) + ", byte " +
                                                   std::to_string(error.offset) + ": " +
                                                   input_failure_text(error.failure));
}

}  // namespace pindrel
