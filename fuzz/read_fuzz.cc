// The read side on arbitrary file bytes: the bytes become a file, which is
// opened, looked up (keys present and absent, one at a time and in batches),
// walked, verified and counted. Besides the sanitizers' checks, the calls must
// agree with each other, and a file that verify accepts must answer every
// lookup as its records say.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pindrel/database.h"
#include "pindrel/verify.h"
#include "reader/layout.h"

namespace {

using pindrel::Database;
using pindrel::ErrorCode;
using pindrel::KeyCursor;
using pindrel::RecordCursor;
using pindrel::Status;

// Lookups per input: each costs up to a whole table, so a few dozen keep an
// execution short whatever the file holds.
constexpr size_t MAX_KEYS = 48;

// Ends the run by abort, which the fuzzer records as a crash and keeps the input for. Since it
// does not return, code after a failed check may rely on what was checked.
[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "read_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// `detail` is evaluated even when `ok` holds, so what callers pass, such as the status of a result
// that succeeded, must be valid to read in both cases.
void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) fail(what, detail);
}

// Worked out once per process. The process id in the name keeps fuzzers running side by side from
// overwriting each other's file.
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string dir = base && *base ? base : "/tmp";
    return dir + "/read_fuzz." + std::to_string(getpid()) + ".db";
  }();
  return path;
}

// O_TRUNC drops the tail of a longer earlier input, so the file holds exactly `size` bytes. A
// short write is continued from where it stopped, and an empty input leaves an empty file.
void write_scratch(const uint8_t* data, size_t size) {
  int fd = open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "cannot create", scratch_path());
  for (size_t done = 0; done < size;) {
    ssize_t put = write(fd, data + done, size - done);
    check(put > 0, "cannot write", scratch_path());
    done += static_cast<size_t>(put);
  }
  close(fd);
}

// The views own nothing: they hold only while the database the walk read from is open.
struct Record {
  std::string_view key, data;
  uint32_t position;
};

}  // namespace

// Both databases are locals, so they are gone before the next call truncates the same path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_scratch(data, size);
  pindrel::Result<Database> opened = Database::open(scratch_path());
  // A loaded copy is refused for the same reason, or holds the same bytes.
  pindrel::Result<Database> loaded = Database::open(scratch_path(), {.load = true});
  check(loaded.ok() == opened.ok(),
        "a loaded copy opens where the mapping does not, or not where it does");
  if (!loaded.ok()) {
    check(loaded.status().message() == opened.status().message(),
          "a loaded copy is refused otherwise", loaded.status().message());
  } else {
    check(loaded->file_size() == size && std::memcmp(loaded->bytes(), data, size) == 0,
          "a loaded copy holds other bytes");
  }
  if (!opened.ok()) {
    // Refusing to open may rest on the header alone, the first 2048 bytes; faults further on are
    // left to the walk, the lookups and verify.
    const Status& s = opened.status();
    check(s.code() == ErrorCode::kCorrupt, "open failed other than kCorrupt", s.message());
    check(s.offset() < 2048, "open names an offset outside the header", s.message());
    return 0;
  }
  const Database& db = *opened;
  const pindrel::Layout layout(db);
  check(db.file_size() == size, "file size");
  check(layout.records_end() >= 2048 && layout.records_end() <= size,
        "records end outside the file");

  // Every record in file order; the walk ends within the record region.
  std::vector<Record> records;
  RecordCursor walk = db.records();
  // Where the next record must start, kept in 64 bits so that adding two lengths cannot wrap. A
  // record at 2048 with a 3-byte key and 5 bytes of data puts the next at 2048 + 8 + 3 + 5 = 2064.
  uint64_t next = 2048;
  while (walk.next()) {
    check(walk.position() == next, "record cursor skipped bytes");
    next += 8 + walk.key().size() + walk.data().size();
    check(next <= layout.records_end(), "record past the record region");
    records.push_back({walk.key(), walk.data(), walk.position()});
  }
  // The walk succeeds exactly when its records fill the region to the last byte; stopping short
  // must come with a fault.
  check(walk.status().ok() == (next == layout.records_end()), "record walk status",
        walk.status().message());
  check(walk.status().ok() || walk.status().code() == ErrorCode::kCorrupt, "walk fault code");

  pindrel::Result<uint32_t> verified = pindrel::verify(db);
  check(verified.ok() || verified.status().code() == ErrorCode::kCorrupt, "verify fault code",
        verified.status().message());
  const bool valid = verified.ok();
  // This holds one way only: verify may reject a file whose records all parse, for instance over
  // its tables.
  if (valid) {
    check(walk.status().ok(), "verify accepted a file whose records do not parse");
    check(*verified == records.size(), "verify counted other records");
  }

  pindrel::Result<pindrel::Stats> st = pindrel::stats(db);
  check(st.ok() == walk.status().ok(), "stats fails exactly when the records do not parse");
  if (st.ok()) {
    check(st->records == records.size(), "stats record count");
    check(st->file_size == size, "stats file size");
    uint64_t placed = 0;
    for (uint64_t d : st->distance) placed += d;
    // In a file that fails verify, a record may have no slot that leads to it, so the sum is
    // compared for valid files only.
    if (valid) check(placed == records.size(), "stats probe distances do not count every record");
  }

  // Keys to look up: those of the first records, and keys near them that the
  // file may or may not hold.
  std::unordered_map<std::string_view, std::vector<size_t>> by_key;
  // Indexes are added in ascending order, so a repeated key lists its records in file order, which
  // the last comparison below depends on.
  for (size_t i = 0; i < records.size(); ++i) by_key[records[i].key].push_back(i);
  std::vector<std::string> asked;
  for (size_t i = 0; i < records.size() && asked.size() < MAX_KEYS; ++i) {
    asked.emplace_back(records[i].key);
    // The same key with a NUL byte added differs only at its end, which catches a comparison that
    // ignores length or stops early.
    asked.push_back(std::string(records[i].key) + '\0');
  }
  asked.emplace_back("");
  asked.emplace_back("absent");
  if (size >= 4) asked.emplace_back(reinterpret_cast<const char*>(data) + size - 4, 4);

  // These views point into the strings of `asked`, which must not grow from here on: reallocation
  // would leave them dangling.
  std::vector<std::string_view> keys(asked.begin(), asked.end());
  std::vector<Database::Hit> hits(keys.size());
  Status batch = db.get_many(keys, hits);
  Status first_fault;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    pindrel::Result<std::string_view> one = db.get(key);
    check(one.ok() || one.status().code() == ErrorCode::kNotFound ||
              one.status().code() == ErrorCode::kCorrupt,
          "get fault code", one.status().message());
    // An absent key is an ordinary answer; only the first real fault, in the order asked, is kept
    // to compare with the batch's.
    if (!one.ok() && !one.status().not_found_error() && first_fault.ok())
      first_fault = one.status();
    check(hits[i].found == one.ok(), "get_many and get disagree on presence");
    if (one.ok()) check(hits[i].data == *one, "get_many and get disagree on data");

    std::vector<uint32_t> found;
    KeyCursor c = db.find(key);
    while (c.next()) {
      check(c.key() == key, "find returned another key");
      found.push_back(c.position());
      // A record takes at least 8 bytes, so a 4096-byte file can yield at most 512. Passing that
      // means the cursor repeats itself, and the check ends what could be an endless loop.
      check(found.size() <= db.file_size() / 8, "find returned more records than fit");
    }
    check(c.status().ok() || c.status().code() == ErrorCode::kCorrupt, "find fault code");
    check(!c.next(), "a finished cursor moved on");
    if (one.ok()) {
      check(!found.empty(), "get found what find does not");
      std::string_view k, d;
      check(layout.record_at(found[0], &k, &d).ok() && d == *one, "find's first is not get's");
    } else {
      // This covers a corrupt lookup as well as an absent key: when get fails, find must not have
      // returned a record before its own fault.
      check(found.empty(), "find found what get does not");
    }

    if (valid) {
      auto it = by_key.find(key);
      std::vector<uint32_t> want;
      if (it != by_key.end()) {
        for (size_t r : it->second) want.push_back(records[r].position);
      }
      check(c.status().ok() && one.status().code() != ErrorCode::kCorrupt,
            "a lookup failed in a file that verify accepted");
      // Positions are compared, so duplicates must all appear, once each and in file order; for an
      // absent key `want` stays empty.
      check(found == want, "find in a verified file does not give the key's records in order");
    }
  }
  check(batch.ok() == first_fault.ok(), "get_many's fault differs from get's", batch.message());
  if (!batch.ok()) check(batch.message() == first_fault.message(), "get_many's first fault");
  return 0;
}
