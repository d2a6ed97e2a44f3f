/*
 * Turns command-line text into checked numbers and an input format, and measures what is left of
 * an input file. Option conflicts are tested before any value is parsed, so a misplaced option is
 * reported ahead of a bad column number. Malformed text ends in usage_error, whereas an unknown
 * input size is an ordinary false result.
 */
#include "tool/input_options.h"

#include <cstring>

#include <unistd.h>

namespace pindrel::cli {

uint64_t number_or_quit(const Command& command, const std::string& what, const std::string& text,
                        uint64_t min, uint64_t max, bool suffix) {
  uint64_t value = 0;
  size_t i = 0;
  bool ok = !text.empty();
  for (; ok && i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before the multiplication, so that value * 10 + 9 still fits in 64 bits.
    ok = value <= (UINT64_MAX - 9) / 10;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // At least one digit is required, so a lone "K" fails.
  ok = ok && i > 0;
  if (ok && suffix && i + 1 == text.size()) {
    const char* const units = "KMGT";
    const char* unit = std::strchr(units, text[i]);
    // The unit's place in the string is its count of 1024-fold steps: "3M" shifts twice and gives
    // 3145728. An unknown letter leaves i short of the end, which the final check refuses.
    for (long shift = unit != nullptr ? unit - units + 1 : 0; ok && shift > 0; --shift) {
      ok = value <= UINT64_MAX >> 10;
      value <<= 10;
    }
    if (unit != nullptr) ++i;
  }
  if (!ok || i != text.size() || value < min || value > max)
    usage_error(command, what + " needs a whole number from " + std::to_string(min) + " to " +
                             std::to_string(max) + (suffix ? ", or with K, M, G or T" : "") +
                             ", not '" + text + "'");
  return value;
}

namespace {

// Zero doubles as the mark of bad text, so "", "0" and "2x" all meet the same error.
uint32_t column_or_quit(const Command& command, const char* option, const char* text) {
  uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    // Stopping once value passes 32 bits keeps the 64-bit product from wrapping.
    if (*p < '0' || *p > '9' || value > UINT32_MAX) {
      value = 0;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (value == 0 || value > UINT32_MAX)
    usage_error(command,
                std::string(option) + " needs a field number from 1 up, not '" + text + "'");
  return static_cast<uint32_t>(value);
}

}  // namespace

InputFormat input_format_or_quit(const Command& command, const Args& args) {
  options_exclude(command, args, "tsv", "csv");
  option_needs(command, args, "escape", {"tsv"});
  option_needs(command, args, "header", {"tsv", "csv"});
  option_needs(command, args, "key-column", {"csv"});
  option_needs(command, args, "value-column", {"csv"});
  InputFormat format;
  if (args.has("tsv")) format.syntax = InputSyntax::kTsv;
  if (args.has("csv")) format.syntax = InputSyntax::kCsv;
  format.tsv.escape = args.has("escape");
  format.tsv.header = format.csv.header = args.has("header");
  // Without the option, the format's own default column stays.
  if (const char* n = args.value("key-column"))
    format.csv.key_column = column_or_quit(command, "--key-column", n);
  if (const char* n = args.value("value-column"))
    format.csv.value_column = column_or_quit(command, "--value-column", n);
  return format;
}

bool input_bytes_left(int fd, const struct stat& st, uint64_t* bytes) {
  // Seeking by 0 reads the offset without moving it. At offset 30 of a 100-byte file the result is
  // 70; at its end, 0 and true.
  const off_t at = S_ISREG(st.st_mode) ? lseek(fd, 0, SEEK_CUR) : -1;
  if (at < 0 || at > st.st_size) return false;
  *bytes = static_cast<uint64_t>(st.st_size - at);
  return true;
}

}  // namespace pindrel::cli
