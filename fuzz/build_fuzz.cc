// The build tool's input on arbitrary bytes, end to end: the record phase the
// tool runs (input/records.h into writer/sink.h), then the file's commit,
// then the read side.
//
// An input the tool accepts must give a database that verify accepts, whose
// records (hence its dump) are exactly those an independent parser finds in
// the input, and which the canonical encoding of those records, or the
// library's Writer, rebuilds byte for byte. An input it rejects must fail as
// the tool tells it: input_failure_status's "bad input format". The input is
// left positioned just past the end-of-records line feed.
//
// The first two bytes choose how the run is set up, so that one corpus reaches
// every path: byte 0 the input and output buffer sizes (records then straddle
// buffer ends everywhere), byte 1 whether an allocation fails or the file
// starts near the 4 GiB limit. The rest is standard input.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "index/index.h"
#include "input/input.h"
#include "io/stream.h"
#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "pindrel/writer.h"
#include "writer/dbfile.h"
#include "writer/sink.h"

namespace {

using namespace pindrel;
using Pairs = std::vector<std::pair<std::string, std::string>>;

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "build_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) fail(what, detail);
}

// What the input syntax makes of `in`, worked out the plain way.
struct Parsed {
  bool ok = false;
  Pairs records;        // the whole records before the end or the first fault
  size_t consumed = 0;  // bytes up to and including the final line feed, when ok
};

Parsed parse(std::string_view in) {
  Parsed p;
  size_t i = 0;
  auto length = [&](char end, uint32_t& value) {
    value = 0;
    for (;;) {
      if (i == in.size()) return false;
      unsigned char c = static_cast<unsigned char>(in[i++]);
      if (c == static_cast<unsigned char>(end)) return true;
      value = value * 10 + (c - uint32_t{'0'});
    }
  };
  for (;;) {
    if (i == in.size()) return p;
    if (in[i] == '\n') {
      p.ok = true;
      p.consumed = i + 1;
      return p;
    }
    ++i;
    uint32_t k, d;
    if (!length(',', k) || !length(':', d)) return p;
    if (in.size() - i < k) return p;
    std::string key(in.substr(i, k));
    i += k;
    if (in.size() - i < 2 || in.substr(i, 2) != "->") return p;
    i += 2;
    if (in.size() - i < d) return p;
    std::string data(in.substr(i, d));
    i += d;
    if (i == in.size() || in[i] != '\n') return p;
    ++i;
    p.records.emplace_back(std::move(key), std::move(data));
  }
}

std::string encode(const Pairs& records) {
  std::string s;
  for (const auto& [key, data] : records) {
    s += '+' + std::to_string(key.size()) + ',' + std::to_string(data.size()) + ':' + key + "->" +
         data + '\n';
  }
  return s + '\n';
}

// Allocations counted from 1; the one numbered `fail_at` returns null.
uint32_t allocations, fail_at;
void* counted_malloc(size_t size) {
  return ++allocations == fail_at ? nullptr : std::malloc(size);
}

std::string scratch(const char* name) {
  static const std::string dir = [] {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/build_fuzz." + std::to_string(getpid());
  }();
  return dir + "." + name;
}

std::string read_whole(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "cannot open", path);
  char buf[65536];
  for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, got);
  close(fd);
  return bytes;
}

int input_fd(std::string_view bytes) {
  static int fd = memfd_create("build_fuzz_input", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create failed");
  check(ftruncate(fd, 0) == 0 &&
            pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()),
        "cannot fill the input");
  check(lseek(fd, 0, SEEK_SET) == 0, "cannot rewind the input");
  return fd;
}

struct Run {
  WriteFailure records = WriteFailure::kNone;  // the sink's failure in the record phase
  bool bad_input = false;                      // the record phase met a fault of the input
  WriteFailure finish = WriteFailure::kNone;
  off_t left_at = -1;  // the input's offset after a successful record phase
};

// Does what the tool does between its operands and its exit, with the given
// buffer sizes, allocator and first record position.
Run build(std::string_view stdin_bytes, size_t in_cap, size_t out_cap, Position first,
          const std::string& fn, const std::string& fntemp) {
  Run run;
  DbFile db{};
  Input in{};
  int fd = input_fd(stdin_bytes);
  check(dbfile_create(db, fn.c_str(), fntemp.c_str(), out_cap).ok(), "dbfile_create failed");
  check(input_open(in, fd, in_cap), "input_open failed");
  dbfile_start_records_at(db, first);
  DbFileSink sink(db, counted_malloc);
  const InputError parsed = records_parse<LengthRule::kWrapping>(in, sink);
  if (parsed.failure == InputFailure::kSink) {
    run.records = sink.error().failure;
  } else if (!parsed.ok()) {
    check(input_fault(parsed.failure), "a failure of the record phase that is no fault",
          input_failure_text(parsed.failure));
    const Status told = input_failure_status(parsed, InputSyntax::kRecords, "");
    check(told.message() == "bad input format" && told.code() == ErrorCode::kInvalidUse,
          "a fault told otherwise", told.message());
    run.bad_input = true;
  }
  if (run.records == WriteFailure::kNone && !run.bad_input) {
    input_unread_ahead(in);
    run.left_at = lseek(fd, 0, SEEK_CUR);
    run.finish = dbfile_finish(db, fn.c_str(), fntemp.c_str(), counted_malloc).failure;
  }
  dbfile_discard(db, std::free);
  std::free(in.buf);
  return run;
}

const size_t INPUT_CAPS[8] = {1, 2, 3, 5, 8, 17, 64, size_t{1} << 18};
const size_t OUTPUT_CAPS[8] = {1, 7, 16, 24, 100, 4096, 65536, size_t{1} << 18};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t in_cap = INPUT_CAPS[data[0] & 7];
  const size_t out_cap = OUTPUT_CAPS[(data[0] >> 3) & 7];
  // Byte 1: 0xF0..0xF7 fail allocation 1..8; 0xF8..0xFF start the records a
  // little before 2^32 - 1; anything else, a plain run.
  fail_at = data[1] >= 0xF0 && data[1] < 0xF8 ? data[1] - 0xEF : 0;
  const Position first = data[1] >= 0xF8 ? UINT32_MAX - 8 * (data[1] - 0xF8) - 40 : HEADER_SIZE;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string fn = scratch("db"), fntemp = scratch("tmp");
  unlink(fn.c_str());

  const Parsed parsed = parse(input);
  allocations = 0;
  const Run run = build(input, in_cap, out_cap, first, fn, fntemp);

  // The failure the record phase must report, in input order: a record's
  // syntax, then its entry (blocks of 1000), then its end position.
  WriteFailure want = WriteFailure::kNone;
  bool want_bad_input = !parsed.ok;
  uint64_t end = first;
  for (size_t i = 0; i < parsed.records.size(); ++i) {
    if (fail_at != 0 && i % PAIR_BLOCK_ENTRIES == 0 && i / PAIR_BLOCK_ENTRIES + 1 == fail_at) {
      want = WriteFailure::kNoMemory;
      want_bad_input = false;
      break;
    }
    end += RECORD_HEADER_SIZE + parsed.records[i].first.size() + parsed.records[i].second.size();
    if (end > UINT32_MAX) {
      want = WriteFailure::kTooLarge;
      want_bad_input = false;
      break;
    }
  }
  check(run.records == want && run.bad_input == want_bad_input, "record phase failure",
        std::to_string(static_cast<int>(run.records)) + (run.bad_input ? " (bad input)" : "") +
            " not " + std::to_string(static_cast<int>(want)) +
            (want_bad_input ? " (bad input)" : ""));
  if (want != WriteFailure::kNone || want_bad_input) {
    check(access(fn.c_str(), F_OK) != 0, "a failed build made fn");
    return 0;
  }
  check(run.left_at == static_cast<off_t>(parsed.consumed), "input left at the wrong offset");
  if (first != HEADER_SIZE) {
    // The records fit; the tables may not.
    const bool fits = end + SLOTS_PER_RECORD * SLOT_SIZE * parsed.records.size() <= UINT32_MAX;
    check(run.finish == (fits ? WriteFailure::kNone : WriteFailure::kTooLarge),
          "tables near the limit");
    return 0;
  }

  const size_t blocks = (parsed.records.size() + PAIR_BLOCK_ENTRIES - 1) / PAIR_BLOCK_ENTRIES;
  if (fail_at == blocks + 1) {
    check(run.finish == WriteFailure::kNoMemory, "partition failure");
    check(access(fn.c_str(), F_OK) != 0, "a failed build made fn");
    return 0;
  }
  check(run.finish == WriteFailure::kNone, "dbfile_finish failed");

  const std::string built = read_whole(fn);
  uint64_t want_size = HEADER_SIZE;
  for (const auto& [key, value] : parsed.records)
    want_size += RECORD_HEADER_SIZE + key.size() + value.size() + SLOTS_PER_RECORD * SLOT_SIZE;
  check(built.size() == want_size,
        "the built file is not 2048 + 8 per record + its bytes + 16 per record");
  {
    Result<Database> db = Database::open(fn);
    check(db.ok(), "the built file does not open", db.status().message());
    Result<uint32_t> n = verify(*db);
    check(n.ok(), "verify rejects the built file", n.status().message());
    check(*n == parsed.records.size(), "verify counts other records");
    Pairs stored;
    for (RecordCursor c = db->records(); c.next();) stored.emplace_back(c.key(), c.data());
    check(encode(stored) == encode(parsed.records), "the dump differs from the input's records");
  }

  // The canonical encoding, through the tool's path with its own buffer
  // sizes, and the library's Writer, rebuild the same bytes.
  allocations = 0;
  fail_at = 0;
  const std::string again_fn = scratch("again"), again_tmp = scratch("again.tmp");
  Run again = build(encode(parsed.records), size_t{1} << 18, size_t{1} << 18, HEADER_SIZE, again_fn,
                    again_tmp);
  check(again.records == WriteFailure::kNone && !again.bad_input &&
            again.finish == WriteFailure::kNone,
        "rebuild failed");
  check(read_whole(again_fn) == built, "the rebuild differs");
  {
    Result<Writer> w = Writer::create(again_fn, again_tmp);
    check(w.ok(), "Writer::create failed", w.status().message());
    for (const auto& [key, value] : parsed.records) check(w->add(key, value).ok(), "Writer::add");
    check(w->commit().ok(), "Writer::commit failed");
  }
  check(read_whole(again_fn) == built, "the Writer's file differs");
  return 0;
}
