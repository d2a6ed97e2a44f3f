// Database: opening a file (mapped or read in), checking its header and
// tables, and every lookup on it: get, get_many, the key and record cursors.
// Past 400 lines because the probe that every lookup shares is written once
// here, where get, get_many and the cursors can inline it.

#include "pindrel/database.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/format.h"
#include "reader/layout.h"
#include "reader/open.h"

namespace pindrel {

namespace {

// key_hash, where the lookups can inline it.
KeyHash hash_key(std::string_view key) {
  return hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint32_t load_u32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// a == b, where a key of up to 32 bytes is compared in words that never
// reach outside either view (the last word overlaps the one before it) and
// memcmp is not called. On 10 million records of 16-byte keys, against
// memcmp: get_many 1.3 to 1.6 times the present keys per second loaded, 1.1
// to 1.4 mapped, get() 1.0 to 1.25; a shorter path lets the core start on the
// next keys while a record is on its way.
bool same_key(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 32) return a == b;
  const char *p = a.data(), *q = b.data();
  if (n >= 8) {
    uint64_t diff = load_u64(p + n - 8) ^ load_u64(q + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) diff |= load_u64(p + i) ^ load_u64(q + i);
    return diff == 0;
  }
  if (n >= 4)
    return ((load_u32(p) ^ load_u32(q)) | (load_u32(p + n - 4) ^ load_u32(q + n - 4))) == 0;
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

}  // namespace

uint32_t key_hash(std::string_view key) {
  return hash_key(key);
}

Database::Database(const unsigned char* base, uint64_t size, uint64_t mapped,
                   std::unique_ptr<Tables> tables)
    : base_(base), size_(size), mapped_(mapped), tables_(std::move(tables)) {}

Database::Database(Database&& other) noexcept
    : base_(other.base_),
      size_(other.size_),
      mapped_(other.mapped_),
      records_end_(other.records_end_),
      tables_(std::move(other.tables_)) {
  other.base_ = nullptr;
  other.size_ = other.mapped_ = 0;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    unmap();
    base_ = other.base_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    records_end_ = other.records_end_;
    tables_ = std::move(other.tables_);
    other.base_ = nullptr;
    other.size_ = other.mapped_ = 0;
  }
  return *this;
}

Database::~Database() {
  unmap();
}

void Database::unmap() {
  if (base_ != nullptr) munmap(const_cast<unsigned char*>(base_), mapped_);
}

namespace {

// A mapping of the file's bytes, or why there is none.
struct Mapped {
  void* base = MAP_FAILED;
  uint64_t length = 0;  // what to unmap
  Status status;
};

Mapped map_file(int fd, uint64_t size, const std::string& path) {
  Mapped m;
  m.base = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (m.base == MAP_FAILED) m.status = Status::system("unable to map " + path, errno);
  m.length = size;
  return m;
}

// Reads the file into anonymous memory aligned to the huge page size, so that
// the kernel can back every whole 2 MiB of it with one TLB entry, then makes
// it read-only like the mapping. A file under 2 MiB gains nothing (its pages
// fit the TLB) and is copied into ordinary pages: a huge page would cost more
// to clear than the file to read.
Mapped load_file(int fd, uint64_t size, const std::string& path) {
  constexpr uint64_t HUGE_PAGE = uint64_t{2} << 20;
  const bool huge = size >= HUGE_PAGE;
  const uint64_t align = huge ? HUGE_PAGE : static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t length = (size + align - 1) & ~(align - 1);
  // Room to slide the start to a huge page boundary; the slack is given back.
  const uint64_t slack = huge ? HUGE_PAGE : 0;
  Mapped m;
  void* raw =
      mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    m.status = Status::system("unable to allocate memory to load " + path, errno);
    return m;
  }
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + align - 1) & ~(align - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + length + slack;
  if (end > aligned + length)
    munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  auto* bytes = reinterpret_cast<unsigned char*>(aligned);
#ifdef MADV_HUGEPAGE
  if (huge) madvise(bytes, length, MADV_HUGEPAGE);  // a hint: without it the copy still serves
#endif
  for (uint64_t got = 0; got < size;) {
    ssize_t n = pread(fd, bytes + got, size - got, static_cast<off_t>(got));
    if (n > 0) {
      got += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    m.status = n < 0 ? Status::system("unable to read " + path, errno)
                     : Status::error(ErrorCode::kSystem,
                                     "unable to read " + path + ": the file shrank while loading");
    munmap(bytes, length);
    return m;
  }
  mprotect(bytes, length, PROT_READ);
  m.base = bytes;
  m.length = length;
  return m;
}

}  // namespace

Result<Database> Database::open(const std::string& path) {
  return open(path, OpenOptions{});
}

Result<Database> Database::open(const std::string& path, const OpenOptions& options) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer, maybe for
  // ever; a regular file, the only kind accepted below, ignores the flag.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Status::system("unable to open " + path, errno);
  return database_open_fd(fd, path, options);
}

Result<uint64_t> regular_file_size(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    return Status::system("unable to read " + path, err);
  }
  if (S_ISDIR(st.st_mode)) return Status::system("unable to read " + path, EISDIR);
  if (!S_ISREG(st.st_mode))
    return Status::error(ErrorCode::kSystem, "unable to read " + path + ": not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

Result<Database> database_open_fd(int fd, const std::string& path, const OpenOptions& options) {
  Result<uint64_t> regular = regular_file_size(fd, path);
  if (!regular.ok()) {
    close(fd);
    return regular.status();
  }
  const uint64_t size = *regular;
  if (size < HEADER_SIZE) {
    close(fd);
    return Status::corrupt(
        0, "file of " + std::to_string(size) + " bytes is shorter than the 2048-byte header");
  }
  if (size > UINT32_MAX) {
    close(fd);
    return Status::corrupt(0, "file of " + std::to_string(size) + " bytes is longer than 2^32 - 1");
  }
  // Before the file is mapped, so that a refusal leaves nothing to undo.
  std::unique_ptr<Database::Tables> tables(new (std::nothrow) Database::Tables);
  if (tables == nullptr) {
    close(fd);
    return Status::error(ErrorCode::kNoMemory, "out of memory");
  }
  Mapped map = options.load ? load_file(fd, size, path) : map_file(fd, size, path);
  close(fd);
  if (map.base == MAP_FAILED) return map.status;

  const auto* base = static_cast<const unsigned char*>(map.base);
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    const unsigned char* descriptor = base + DESCRIPTOR_SIZE * b;
    const Position table = get_u32le(descriptor + DESCRIPTOR_TABLE_AT);
    const uint32_t slots = get_u32le(descriptor + DESCRIPTOR_SLOTS_AT);
    tables->table[b] = {table, slots, slots == 0 ? 0 : start_slot_reciprocal(slots)};
  }
  Database db(base, size, map.length, std::move(tables));
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    const Database::Tables::Table& t = db.tables_->table[b];
    if (t.position < HEADER_SIZE)
      return Status::corrupt(DESCRIPTOR_SIZE * b,
                             "table of bucket " + std::to_string(b) + " starts inside the header");
    if (t.position + uint64_t{SLOT_SIZE} * t.slots > size)
      return Status::corrupt(DESCRIPTOR_SIZE * b, "table of bucket " + std::to_string(b) +
                                                      " runs past the end of the file");
  }
  // Bucket 0's table is the first: the records end where it begins.
  db.records_end_ = db.tables_->table[0].position;
  return db;
}

const char* Database::record_fault(uint32_t position) const {
  if (position < HEADER_SIZE) return "a record position inside the header";
  if (uint64_t{position} + RECORD_HEADER_SIZE > records_end_) return "no record header fits here";
  const unsigned char* header = base_ + position;
  uint64_t k = get_u32le(header + RECORD_KEY_LENGTH_AT);
  uint64_t d = get_u32le(header + RECORD_DATA_LENGTH_AT);
  if (k + d > records_end_ - (uint64_t{position} + RECORD_HEADER_SIZE))
    return "the record runs past the end of the record region";
  return nullptr;
}

std::string_view Database::key_of(uint32_t position) const {
  const unsigned char* header = base_ + position;
  return std::string_view(reinterpret_cast<const char*>(header + RECORD_HEADER_SIZE),
                          get_u32le(header + RECORD_KEY_LENGTH_AT));
}

std::string_view Database::data_of(uint32_t position) const {
  const unsigned char* header = base_ + position;
  const uint32_t k = get_u32le(header + RECORD_KEY_LENGTH_AT);
  return std::string_view(reinterpret_cast<const char*>(header + RECORD_HEADER_SIZE + k),
                          get_u32le(header + RECORD_DATA_LENGTH_AT));
}

Status Database::record_at(uint32_t position, std::string_view* key, std::string_view* data) const {
  if (const char* fault = record_fault(position)) return Status::corrupt(position, fault);
  *key = key_of(position);
  *data = data_of(position);
  return Status();
}

KeyCursor::Probe Database::probe_start(KeyHash hash) const {
  KeyCursor::Probe p;
  p.hash = hash;
  const Tables::Table& t = tables_->table[hash_bucket(hash)];
  p.slots = t.slots;
  p.table = t.position;
  p.slot = p.slots == 0 ? 0 : start_slot_by_reciprocal(hash, t.reciprocal, p.slots);
  p.left = p.slots;
  return p;
}

uint32_t Database::probe_next(KeyCursor::Probe& p, std::string_view key, uint64_t* fault) const {
  while (p.left > 0) {
    uint64_t at = p.table + uint64_t{SLOT_SIZE} * p.slot;
    const HashPos slot = get_slot(base_ + at);
    --p.left;
    p.slot = next_slot(p.slot, p.slots);
    if (slot.pos == 0) break;  // an empty slot ends the probe
    if (slot.hash != p.hash) continue;
    if (record_fault(slot.pos) != nullptr) {
      *fault = at;
      break;
    }
    if (same_key(key_of(slot.pos), key)) return slot.pos;
  }
  p.left = 0;
  return 0;
}

uint32_t Database::probe_skip(KeyCursor::Probe& p) const {
  for (; p.left > 0; --p.left, p.slot = next_slot(p.slot, p.slots)) {
    const HashPos slot = get_slot(base_ + p.table + uint64_t{SLOT_SIZE} * p.slot);
    if (slot.pos == 0 || slot.hash == p.hash) return slot.pos;
  }
  return 0;
}

Status Database::probe_fault(uint64_t at) const {
  uint32_t record = get_slot(base_ + at).pos;
  return Status::corrupt(
      at, "the slot points at " + std::to_string(record) + ": " + record_fault(record));
}

Result<std::string_view> Database::get(std::string_view key) const {
  KeyCursor::Probe probe = probe_start(hash_key(key));
  uint64_t fault = NO_OFFSET;
  if (uint32_t record = probe_next(probe, key, &fault)) return data_of(record);
  if (fault != NO_OFFSET) return probe_fault(fault);
  return Status::not_found();
}

// get_many takes its keys GROUP at a time through three stages, AHEAD keys
// apart, so that the cache misses of some 2 * AHEAD keys overlap:
//   1. hash the keys, then fetch the slot each starts at;
//   2. step over slots of other hashes to the one that may hold the key, and
//      fetch the record that slot names: its header and as many bytes as the
//      key, which for one record in three of 16-byte keys end in the next line;
//   3. probe and compare as get() does, from that slot on, and ask for the
//      end of the data found.
// Figures on 10 million records of 16/32 bytes, present keys per second.
// Against one key per stage, fetching only the start slot's record and that
// only when its hash matched: 1.7 to 2.0 times loaded, 1.8 to 2.4 mapped (the
// last stage missed for every key placed past its start slot, a third of
// them). Fetching the end of the key too: 1.13 to 1.18 times loaded, no
// change mapped. A group's hashes first, then its fetches, against each key's
// hash and fetch in turn: 1.1 times loaded, 1.2 to 1.5 mapped. AHEAD from 4
// to 16, or hashing a group's keys side by side, made no difference beyond
// the noise.
constexpr size_t GROUP = 4;
constexpr size_t AHEAD = 8;  // a multiple of GROUP
constexpr size_t RING = 32;  // a power of two of at least 2 * AHEAD + GROUP probes

Status Database::get_many(std::span<const std::string_view> keys, std::span<Hit> hits) const {
  Status first_fault;
  KeyCursor::Probe probes[RING];
  const size_t n = keys.size();
  for (size_t i = 0; i < n + 2 * AHEAD; i += GROUP) {
    const size_t first = i, second = i - AHEAD, third = i - 2 * AHEAD;  // each stage's first key
    KeyHash hashes[GROUP];
    for (size_t k = first; k < std::min(first + GROUP, n); ++k)
      hashes[k - first] = hash_key(keys[k]);
    for (size_t k = first; k < std::min(first + GROUP, n); ++k) {
      KeyCursor::Probe& p = probes[k % RING];
      p = probe_start(hashes[k - first]);
      if (p.left != 0) __builtin_prefetch(base_ + p.table + uint64_t{SLOT_SIZE} * p.slot);
    }
    // Only hints: the probe in the last stage decides.
    for (size_t k = second; i >= AHEAD && k < std::min(second + GROUP, n); ++k) {
      const uint32_t record = probe_skip(probes[k % RING]);
      if (record != 0 && record < size_) {
        const uint64_t fetched =
            std::min<uint64_t>(RECORD_HEADER_SIZE + keys[k].size(), size_ - record);
        __builtin_prefetch(base_ + record);
        __builtin_prefetch(base_ + record + fetched - 1);
      }
    }
    for (size_t k = third; i >= 2 * AHEAD && k < std::min(third + GROUP, n); ++k) {
      uint64_t fault = NO_OFFSET;
      const uint32_t record = probe_next(probes[k % RING], keys[k], &fault);
      hits[k] = Hit{record != 0 ? data_of(record) : std::string_view(), record != 0};
      // The data's last line, which the key's does not always hold, asked for
      // as the caller will read it: pindrel-serve's MGET of 10 keys x16, 1.07
      // times the keys per second.
      if (!hits[k].data.empty()) __builtin_prefetch(&hits[k].data.back());
      if (fault != NO_OFFSET && first_fault.ok()) first_fault = probe_fault(fault);
    }
  }
  return first_fault;
}

KeyCursor::KeyCursor(const Database* db, std::string_view key)
    : db_(db), key_(key), probe_(db->probe_start(hash_key(key))) {}

bool KeyCursor::next() {
  uint64_t fault = NO_OFFSET;
  record_ = db_->probe_next(probe_, key_, &fault);
  if (record_ != 0) {
    data_ = db_->data_of(record_);
    return true;
  }
  if (fault != NO_OFFSET) status_ = db_->probe_fault(fault);
  return false;
}

static_assert(Database::FIRST_RECORD == HEADER_SIZE);

RecordCursor::RecordCursor(const Database* db, uint64_t from)
    : db_(db), next_(std::max<uint64_t>(from, HEADER_SIZE)) {}

uint64_t Database::record_count() const {
  uint64_t slots = 0;
  for (const Tables::Table& t : tables_->table) slots += t.slots;
  return slots / SLOTS_PER_RECORD;
}

bool RecordCursor::next() {
  if (next_ >= db_->records_end_) return false;
  uint32_t position = static_cast<uint32_t>(next_);
  if (Status s = db_->record_at(position, &key_, &data_); !s.ok()) {
    status_ = std::move(s);
    next_ = db_->records_end_;
    return false;
  }
  record_ = position;
  next_ += RECORD_HEADER_SIZE + key_.size() + data_.size();
  return true;
}

}  // namespace pindrel
