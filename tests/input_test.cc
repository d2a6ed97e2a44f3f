// The input formats, parsed from a real descriptor into a sink that checks
// the sink contract: every case runs with input buffers from 1 byte up, so
// that records, lines, fields, quotes and escapes straddle buffer ends
// everywhere, and must give the same pairs and the same fault, at the same
// byte and line, with each size.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "input/input.h"
#include "io/stream.h"
#include "support/pairs.h"

namespace pindrel::test {
namespace {

// Tiny, and from 100 bytes on, where input_fill_after moves the unread bytes so
// that its read lands aligned.
const size_t BUFFER_SIZES[] = {1, 2, 3, 5, 8, 64, 100, 300, size_t{1} << 16};

// Keeps the pairs it is given and checks what a parser promises: the bytes of
// a whole pair stay put until release(), pieces add up to the lengths given
// to begin(), and no whole pair is left unreleased when the parser returns.
class CheckingSink {
 public:
  // The default of SIZE_MAX can't be reached by pairs.size(), so such a sink takes everything.
  // With refuse_at of 1, the first pair is taken and each later one is refused.
  explicit CheckingSink(size_t refuse_at = SIZE_MAX) : refuse_at_(refuse_at) {}

  // Takes a pair whose bytes lie whole in memory. The limit is checked before anything is stored,
  // so a refused pair shows up neither in `pairs` nor in `held_`.
  bool pair(const unsigned char* key, uint32_t k, const unsigned char* value, uint32_t d) {
    EXPECT_FALSE(in_pieces_);
    if (pairs.size() == refuse_at_) return false;
    // The address is kept next to a copy of its bytes, which lets release() read the address again
    // and notice a parser that overwrote or moved the bytes too early.
    held_.push_back({key, as_string(key, k)});
    held_.push_back({value, as_string(value, d)});
    pairs.emplace_back(as_string(key, k), as_string(value, d));
    return true;
  }
  // Opens a pair that arrives in pieces. The limit counts finished pairs, as in pair(), and the
  // lengths are kept so that value() and end() can compare them with what really came.
  bool begin(uint32_t k, uint32_t d) {
    EXPECT_FALSE(in_pieces_);
    if (pairs.size() == refuse_at_) return false;
    in_pieces_ = true;
    k_ = k;
    d_ = d;
    key_.clear();
    value_.clear();
    return true;
  }
  // Pieces of the key may be of any size, but must all come before the first byte of the value.
  bool key(const unsigned char* p, size_t n) {
    EXPECT_TRUE(in_pieces_ && value_.empty());
    key_.append(as_string(p, n));
    return true;
  }
  // The key must have reached its full length k_ by the first piece of the value, so a parser
  // can't leave the key short and carry on.
  bool value(const unsigned char* p, size_t n) {
    EXPECT_TRUE(in_pieces_ && key_.size() == k_);
    value_.append(as_string(p, n));
    return true;
  }
  // Only here does a pair in pieces enter `pairs`. One that is cut off after begin(), such as a
  // record whose data ends early, therefore leaves nothing behind in the result.
  bool end() {
    EXPECT_TRUE(in_pieces_);
    EXPECT_EQ(key_.size(), k_);
    EXPECT_EQ(value_.size(), d_);
    in_pieces_ = false;
    pairs.emplace_back(key_, value_);
    return true;
  }
  // Compares each held address with its copy, then forgets them all. From here on the parser may
  // reuse the memory, so it has to call this before it refills or moves its buffer.
  bool release() {
    for (const auto& [at, bytes] : held_) EXPECT_EQ(as_string(at, bytes.size()), bytes);
    held_.clear();
    ++releases;
    return true;
  }
  bool all_released() const { return held_.empty(); }

  Pairs pairs;
  int releases = 0;

 private:
  // With n of 0 the pointer is not looked at, so an empty key or value may come with any pointer,
  // null included.
  static std::string as_string(const unsigned char* p, size_t n) {
    return n == 0 ? std::string() : std::string(reinterpret_cast<const char*>(p), n);
  }
  size_t refuse_at_;
  // Two entries for each pair taken whole, key and then value, since the last release().
  std::vector<std::pair<const unsigned char*, std::string>> held_;
  bool in_pieces_ = false;
  uint32_t k_ = 0, d_ = 0;
  std::string key_, value_;
};

// The pairs taken up to the point where parsing stopped, and why it stopped. Both are filled on a
// fault too, so a case can check what was handed over before it.
struct Outcome {
  Pairs pairs;
  InputError error;
};

// Parses `bytes` with an input buffer of `cap` bytes. `rule` chooses the
// length rule for the record syntax.
Outcome parse(const InputFormat& format, const std::string& bytes, size_t cap,
              LengthRule rule = LengthRule::kStrict, size_t refuse_at = SIZE_MAX) {
  // A memory file gives the parser a real descriptor to read from without a file on disk to clean
  // up.
  const int fd = memfd_create("input_test", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // The write left the file position at the end. Without this seek the parser would read an empty
  // input.
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  Input in{};
  EXPECT_TRUE(input_open(in, fd, cap));
  CheckingSink sink(refuse_at);
  Outcome o;
  // input_parse has no parameter for the length rule, so the wrapping rule is reached by calling
  // the record parser directly. For the other syntaxes `rule` has no effect.
  if (format.syntax == InputSyntax::kRecords && rule == LengthRule::kWrapping) {
    o.error = records_parse<LengthRule::kWrapping>(in, sink);
  } else {
    o.error = input_parse(in, format, sink);
  }
  // After a refusal the sink may still hold pairs, as nothing more is to be done with them. Every
  // other ending, faults included, must have released what was handed over.
  if (o.error.failure != InputFailure::kSink) {
    EXPECT_TRUE(sink.all_released());
  }
  o.pairs = sink.pairs;
  // The pairs in `o` are copies, so they outlive the buffer. The free has to follow the parse,
  // because release() reads through addresses inside the buffer.
  std::free(in.buf);
  close(fd);
  return o;
}

// A default InputFormat means the record syntax.
InputFormat records() {
  return InputFormat{};
}
InputFormat tsv(bool escape = false, bool header = false) {
  InputFormat f;
  f.syntax = InputSyntax::kTsv;
  f.tsv.escape = escape;
  f.tsv.header = header;
  return f;
}
// Columns count from 1. The key may stand after the value, as in csv(3, 1), and both may name one
// column, as in csv(2, 2).
InputFormat csv(uint32_t key_column = 1, uint32_t value_column = 2, bool header = false) {
  InputFormat f;
  f.syntax = InputSyntax::kCsv;
  f.csv = CsvOptions{key_column, value_column, header};
  return f;
}

// An input that must parse to its end. `want` lists the pairs in input order, with duplicates
// kept.
struct Accepted {
  const char* name;
  InputFormat format;
  std::string input;
  Pairs want;
};

// An input that must fail, with the exact place of the fault. Offsets count from 0 at the start of
// the input, while lines and records count from 1.
struct Refused {
  const char* name;
  InputFormat format;
  std::string input;
  InputFailure failure;
  uint64_t offset;  // of the byte at fault
  uint64_t number;  // its line, or its record
  Pairs before;     // the pairs handed over before the fault
};

// The result may not depend on where reads happen to end, so one expectation serves all sizes. The
// trace names the case and the size, which the failure message alone would not show.
void expect_accepted(const Accepted& c) {
  for (size_t cap : BUFFER_SIZES) {
    SCOPED_TRACE(std::string(c.name) + ", buffer of " + std::to_string(cap));
    Outcome o = parse(c.format, c.input, cap);
    EXPECT_TRUE(o.error.ok()) << input_failure_text(o.error.failure) << " at byte "
                              << o.error.offset;
    EXPECT_EQ(o.pairs, c.want);
  }
}

// Also compares the pairs taken before the fault: a parser that reports the right place but drops
// or adds a pair near it fails here.
void expect_refused(const Refused& c) {
  for (size_t cap : BUFFER_SIZES) {
    SCOPED_TRACE(std::string(c.name) + ", buffer of " + std::to_string(cap));
    Outcome o = parse(c.format, c.input, cap);
    EXPECT_EQ(o.error.failure, c.failure) << input_failure_text(o.error.failure);
    EXPECT_EQ(o.error.offset, c.offset);
    EXPECT_EQ(o.error.number, c.number);
    EXPECT_EQ(o.pairs, c.before);
  }
}

// The length is given because the literal starts with a NUL, and without it the string would be
// empty.
const std::string BINARY("\0\x01\xff\x7f", 4);

TEST(RecordSyntax, AcceptsDecimalLengthsAndAnyBytesInKeysAndData) {
  // Lengths alone decide where fields end. In "separators inside", the 4 bytes after the colon are
  // the key "a\n->", the next "->" is the arrow, the 5 bytes ",->:\n" are the data, and the last
  // two line feeds end the record and the stream. The lead byte can be anything, so "01,1:" is a
  // lead of '0' and a key length of 1.
  const Accepted cases[] = {
      {"no records", records(), "\n", {}},
      {"the worked example", records(), "+1,2:a->xy\n+3,0:one->\n+1,1:a->z\n\n", EXAMPLE},
      {"any lead byte", records(), ",0,0:->\n01,1:a->b\n\n", {{"", ""}, {"a", "b"}}},
      {"leading zeros", records(), "+003,01:abc->d\n\n", {{"abc", "d"}}},
      {"separators inside", records(), "+4,5:a\n->->,->:\n\n\n", {{"a\n->", ",->:\n"}}},
      {"binary", records(), "+4,4:" + BINARY + "->" + BINARY + "\n\n", {{BINARY, BINARY}}},
  };
  for (const Accepted& c : cases) expect_accepted(c);
}

TEST(RecordSyntax, StrictLengthsRefuseWhatWrappingArithmeticTakes) {
  // A bad character is reported where it stands: in "+1,1:a->b\n+1a,1:..." the second record
  // starts at 10, so its 'a' is at 12. A length out of range is reported at its first digit,
  // leading zero included. A broken arrow is reported at its first byte, even if only the second
  // is wrong, and input that runs out at the byte after its last.
  const Refused cases[] = {
      {"empty input", records(), "", InputFailure::kNoFinalLineFeed, 0, 1, {}},
      {"no final line feed",
       records(),
       "+1,1:a->b\n",
       InputFailure::kNoFinalLineFeed,
       10,
       2,
       {{"a", "b"}}},
      {"empty key length", records(), "+,1:a->b\n\n", InputFailure::kKeyLength, 1, 1, {}},
      {"a letter in the key length",
       records(),
       "+1,1:a->b\n+1a,1:a->b\n\n",
       InputFailure::kKeyLength,
       12,
       2,
       {{"a", "b"}}},
      {"empty data length", records(), "+1,:a->b\n\n", InputFailure::kDataLength, 3, 1, {}},
      {"a sign in the data length",
       records(),
       "+1,-1:a->b\n\n",
       InputFailure::kDataLength,
       3,
       1,
       {}},
      {"key length 2^32",
       records(),
       "+4294967296,0:->\n\n",
       InputFailure::kKeyLengthRange,
       1,
       1,
       {}},
      {"data length 2^32",
       records(),
       "+0,04294967296:->\n\n",
       InputFailure::kDataLengthRange,
       3,
       1,
       {}},
      {"the largest length, cut short",
       records(),
       "+0,4294967295:->abc",
       InputFailure::kCutShort,
       19,
       1,
       {}},
      {"no arrow", records(), "+1,1:a-b\n\n", InputFailure::kArrow, 6, 1, {}},
      {"half an arrow", records(), "+1,1:a>b\n\n", InputFailure::kArrow, 6, 1, {}},
      {"data longer than said", records(), "+1,1:a->bc\n\n", InputFailure::kRecordEnd, 9, 1, {}},
      {"cut inside the key", records(), "+2,1:a", InputFailure::kCutShort, 6, 1, {}},
      {"cut inside a length", records(), "+1", InputFailure::kCutShort, 2, 1, {}},
      // After a good record, where the fast path that takes whole records
      // meets the fault first: with wrapping lengths, or no look at the byte
      // after the data, each of these would pass.
      {"an empty key length after a good record",
       records(),
       "+1,1:a->b\n+,0:->\n\n",
       InputFailure::kKeyLength,
       11,
       2,
       {{"a", "b"}}},
      {"an empty data length after a good record",
       records(),
       "+1,1:a->b\n+0,:->\n\n",
       InputFailure::kDataLength,
       13,
       2,
       {{"a", "b"}}},
      {"key length 2^32 after a good record",
       records(),
       "+1,1:a->b\n+4294967296,0:->\n\n",
       InputFailure::kKeyLengthRange,
       11,
       2,
       {{"a", "b"}}},
      {"data length 2^32 after a good record",
       records(),
       "+1,1:a->b\n+0,4294967296:->\n\n",
       InputFailure::kDataLengthRange,
       13,
       2,
       {{"a", "b"}}},
      {"no line feed after the data of a second record",
       records(),
       "+1,1:a->b\n+1,1:c->dX\n\n",
       InputFailure::kRecordEnd,
       19,
       2,
       {{"a", "b"}}},
      {"bytes after the end",
       records(),
       "+1,1:a->b\n\nx",
       InputFailure::kAfterEnd,
       11,
       2,
       {{"a", "b"}}},
  };
  for (const Refused& c : cases) expect_refused(c);

  // The same inputs under the wrapping rule of `pindrel`: no length is refused,
  // and nothing after the final line feed is read.
  const struct {
    // Wrapping lengths are sums of (byte - '0') modulo 2^32. No digits give 0, 'A' gives 65 - 48 =
    // 17, hence the key of 17 bytes, and 4294967296 gives 0. The line feed after the data is still
    // required, so "bc" with a data length of 1 fails, and its pair must not be handed over.
    std::string input;
    bool ok;
    Pairs want;
  } wrapping[] = {
      {"+,0:->\n\n", true, {{"", ""}}},
      {"+A,0:" + std::string(17, 'k') + "->\n\n", true, {{std::string(17, 'k'), ""}}},
      {"+4294967296,0:->\n\n", true, {{"", ""}}},
      {"+1,1:a->b\n\nx", true, {{"a", "b"}}},
      {"+1,1:a->bc\n\n", false, {}},
  };
  for (const auto& c : wrapping) {
    for (size_t cap : BUFFER_SIZES) {
      SCOPED_TRACE(c.input + ", buffer of " + std::to_string(cap));
      Outcome o = parse(records(), c.input, cap, LengthRule::kWrapping);
      EXPECT_EQ(o.error.ok(), c.ok);
      EXPECT_EQ(o.pairs, c.want);
    }
  }
}

TEST(TabSeparated, KeyUpToTheFirstTabValueToTheLineEnd) {
  // One carriage return before the line feed, or at the very end of the input, belongs to the line
  // end; any other is data. It is dropped as a raw byte before escapes are decoded, so the value
  // `v\r` followed by CRLF keeps the carriage return that was written as an escape.
  const Accepted cases[] = {
      {"no lines", tsv(), "", {}},
      {"one line", tsv(), "a\tb\n", {{"a", "b"}}},
      {"no final line feed", tsv(), "a\tb\nc\td", {{"a", "b"}, {"c", "d"}}},
      {"CRLF", tsv(), "a\tb\r\nc\td\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a CR inside the value", tsv(), "a\tb\rc\n", {{"a", "b\rc"}}},
      {"a last CR without its line feed", tsv(), "a\tb\r", {{"a", "b"}}},
      {"a last line of a CR alone", tsv(), "a\tb\n\t\r", {{"a", "b"}, {"", ""}}},
      {"empty key and value", tsv(), "\t\n\t\r\n", {{"", ""}, {"", ""}}},
      {"tabs in the value", tsv(), "k\tv1\tv2\t\n", {{"k", "v1\tv2\t"}}},
      {"duplicates", tsv(), "k\t1\nk\t2\n", {{"k", "1"}, {"k", "2"}}},
      {"binary", tsv(), BINARY + "\t" + BINARY + "\n", {{BINARY, BINARY}}},
      {"backslashes as they are", tsv(), "a\\t\tb\\\\n\n", {{"a\\t", "b\\\\n"}}},
      {"a header", tsv(false, true), "title without a tab\nk\tv\n", {{"k", "v"}}},
      {"escapes", tsv(true), "a\\tb\tc\\nd\\\\\\r\n", {{"a\tb", "c\nd\\\r"}}},
      {"an escaped tab is no separator", tsv(true), "\\t\t\\t\n", {{"\t", "\t"}}},
      {"escapes next to CRLF", tsv(true), "k\tv\\r\r\n", {{"k", "v\r"}}},
  };
  for (const Accepted& c : cases) expect_accepted(c);
}

TEST(TabSeparated, RefusesLinesWithoutATabAndUnknownEscapes) {
  const Refused cases[] = {
      {"no tab", tsv(), "abc\n", InputFailure::kNoTab, 3, 1, {}},
      {"an empty line", tsv(), "a\tb\n\n", InputFailure::kNoTab, 4, 2, {{"a", "b"}}},
      {"a last line without a tab", tsv(), "a\tb\nc", InputFailure::kNoTab, 5, 2, {{"a", "b"}}},
      {"no tab before CRLF", tsv(), "a\tb\r\nc\r\n", InputFailure::kNoTab, 6, 2, {{"a", "b"}}},
      {"no tab before a last CR", tsv(), "a\tb\nc\r", InputFailure::kNoTab, 5, 2, {{"a", "b"}}},
      {"a header line alone is skipped",
       tsv(false, true),
       "k\tv\nx\n",
       InputFailure::kNoTab,
       5,
       2,
       {}},
      {"unknown escape in the key", tsv(true), "a\\x\tb\n", InputFailure::kEscape, 1, 1, {}},
      {"unknown escape in the value",
       tsv(true),
       "k\tv\na\tb\\0\n",
       InputFailure::kEscape,
       7,
       2,
       {{"k", "v"}}},
      {"a backslash ends the line", tsv(true), "a\tb\\\n", InputFailure::kEscape, 3, 1, {}},
      {"a backslash ends the input", tsv(true), "a\tb\\", InputFailure::kEscape, 3, 1, {}},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(CommaSeparated, QuotedFieldsDoubledQuotesAndLineBreaksInside) {
  // Only a quote at the start of a field opens it, and inside it a doubled quote stands for one,
  // so `"b"""` is `b"`. A header is skipped as a record and not as a line: the one here spans two
  // lines because its quoted title holds a line feed.
  const Accepted cases[] = {
      {"no records", csv(), "", {}},
      {"LF records", csv(), "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CRLF records", csv(), "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"no final line end", csv(), "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"more fields than needed", csv(), "a,b,c,\"d\"\n", {{"a", "b"}}},
      {"empty fields", csv(), ",\n\"\",\"\"\n", {{"", ""}, {"", ""}}},
      {"quoted comma and doubled quotes", csv(), "\"a,1\",\"b\"\"q\"\"\"\n", {{"a,1", "b\"q\""}}},
      {"line breaks inside quotes",
       csv(),
       "\"line\nbreak\",\"x\r\ny\"\r\nk,v\n",
       {{"line\nbreak", "x\r\ny"}, {"k", "v"}}},
      {"a quoted field at the end of input", csv(), "a,\"b\"", {{"a", "b"}}},
      {"a CR inside a plain field", csv(), "a\rb,c\n", {{"a\rb", "c"}}},
      {"binary", csv(), BINARY + ",\"" + BINARY + "\"\n", {{BINARY, BINARY}}},
      {"columns by number", csv(3, 1), "a,b,c\n\"x\",y,\"z\"\n", {{"c", "a"}, {"z", "x"}}},
      {"one column for both", csv(2, 2), "a,\"b\"\"\"\n", {{"b\"", "b\""}}},
      {"a header of any shape", csv(1, 2, true), "\"title,\nmore\"\na,b\n", {{"a", "b"}}},
  };
  for (const Accepted& c : cases) expect_accepted(c);
}

TEST(CommaSeparated, RefusesStrayQuotesOpenQuotesAndMissingColumns) {
  const Refused cases[] = {
      {"one field", csv(), "a\n", InputFailure::kFewFields, 1, 1, {}},
      {"an empty line", csv(), "a,b\n\n", InputFailure::kFewFields, 4, 2, {{"a", "b"}}},
      {"too few for column 3", csv(3, 1), "a,b\r\n", InputFailure::kFewFields, 3, 1, {}},
      {"too few, quoted", csv(3, 1), "\"a\",b\r\n", InputFailure::kFewFields, 5, 1, {}},
      {"a quote inside a plain field", csv(), "a,b\"c\n", InputFailure::kQuoteInField, 3, 1, {}},
      {"bytes after a closing quote", csv(), "\"a\"b,c\n", InputFailure::kAfterQuote, 3, 1, {}},
      {"a space after a closing quote", csv(), "\"a\" ,c\n", InputFailure::kAfterQuote, 3, 1, {}},
      {"a CR alone after a closing quote",
       csv(),
       "\"a\"\r,c\n",
       InputFailure::kAfterQuote,
       3,
       1,
       {}},
      {"a quote never closed",
       csv(),
       "k,v\na,\"b\n\nc",
       InputFailure::kOpenQuote,
       6,
       2,
       {{"k", "v"}}},
      {"an open quote is placed where it opens, doubled quotes and lines after it",
       csv(),
       "k,v\n\"x\n\"\"\ny\n",
       InputFailure::kOpenQuote,
       4,
       2,
       {{"k", "v"}}},
      {"lines inside quotes are counted",
       csv(),
       "x,y\n\"a\nb\",c\nd\n",
       InputFailure::kFewFields,
       13,
       4,
       {{"x", "y"}, {"a\nb", "c"}}},
      {"a fault on the second line of a record",
       csv(),
       "\"a\nb\" c\n",
       InputFailure::kAfterQuote,
       5,
       2,
       {}},
  };
  for (const Refused& c : cases) expect_refused(c);
}

TEST(InputParsers, StopAtTheFirstPairTheSinkRefuses) {
  const struct {
    InputFormat format;
    std::string input;
  } cases[] = {
      {records(), "+1,1:a->b\n+1,1:c->d\n+1,1:e->f\n\n"},
      {tsv(), "a\tb\nc\td\ne\tf\n"},
      {csv(), "a,b\nc,d\ne,f\n"},
  };
  for (const auto& c : cases) {
    for (size_t cap : BUFFER_SIZES) {
      SCOPED_TRACE(c.input + ", buffer of " + std::to_string(cap));
      // The sink takes one pair and refuses the second. kStrict is the default and is written out
      // only to reach the parameter after it.
      Outcome o = parse(c.format, c.input, cap, LengthRule::kStrict, 1);
      EXPECT_EQ(o.error.failure, InputFailure::kSink);
      // The parentheses keep the macro from splitting the braced list at its commas.
      EXPECT_EQ(o.pairs, (Pairs{{"a", "b"}}));
    }
  }
}

// The middle line takes 100000 + 1 + 300000 + 1 = 400002 bytes against a buffer of 16. The short
// lines around it show that nothing before it is lost and that parsing goes on after it.
// CheckingSink would also notice if the pair before it were still unreleased when its bytes moved.
TEST(InputParsers, ALineLongerThanTheBufferGrowsIt) {
  const std::string key(100000, 'k'), value(300000, 'v');
  for (const InputFormat& format : {tsv(), csv()}) {
    const std::string separator = format.syntax == InputSyntax::kTsv ? "\t" : ",";
    std::string input = "a" + separator + "b\n";
    input += key + separator + value + "\n";
    input += "c" + separator + "d\n";
    Outcome o = parse(format, input, 16);
    EXPECT_TRUE(o.error.ok());
    EXPECT_EQ(o.pairs, (Pairs{{"a", "b"}, {key, value}, {"c", "d"}}));
  }
}

}  // namespace
}  // namespace pindrel::test
