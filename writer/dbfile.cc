#include "writer/dbfile.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace pindrel {

DbFailure dbfile_create(DbFile& db, const char* fntemp, size_t buffer_bytes) {
  index_reset(db.builder);
  db.fd = open(fntemp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (db.fd < 0) return DbFailure::kOpen;
  if (!output_open(db.out, db.fd, buffer_bytes)) return DbFailure::kNoMemory;
  unsigned char placeholder[HEADER_SIZE];
  std::memset(placeholder, ' ', sizeof placeholder);
  if (!output_put(db.out, placeholder, sizeof placeholder)) return DbFailure::kWrite;
  db.pos = HEADER_SIZE;
  return DbFailure::kNone;
}

DbFailure dbfile_add(DbFile& db, const unsigned char* key, uint32_t k, const unsigned char* data,
                     uint32_t d, Allocator allocate) {
  unsigned char encoded[RECORD_HEADER_SIZE];
  put_u32le(encoded, k);
  put_u32le(encoded + 4, d);
  if (!output_put(db.out, encoded, sizeof encoded) || !output_put(db.out, key, k) ||
      !output_put(db.out, data, d))
    return DbFailure::kWrite;
  if (!index_append(db.builder, hash_bytes(HASH_START, key, k), db.pos, allocate))
    return DbFailure::kNoMemory;
  if (!position_add(db.pos, RECORD_HEADER_SIZE) || !position_add(db.pos, k) ||
      !position_add(db.pos, d))
    return DbFailure::kTooLarge;
  return DbFailure::kNone;
}

// Writes each bucket's table straight from the builder's scratch area, as one
// span, after encoding its slots in place: saves copying the whole table
// region through the output buffer slot by slot.
static DbFailure write_tables(DbFile& db) {
  static_assert(sizeof(HashPos) == SLOT_SIZE);
  for (uint32_t bucket = 0; bucket < BUCKETS; ++bucket) {
    uint32_t slots = index_fill_table(db.builder, db.pos, bucket);
    auto* bytes = reinterpret_cast<unsigned char*>(db.builder.table);
    // On a little-endian host the slots in memory already are the file's bytes.
    if constexpr (std::endian::native != std::endian::little) {
      for (uint32_t j = 0; j < slots; ++j) {
        HashPos slot = db.builder.table[j];
        put_u32le(bytes + SLOT_SIZE * j, slot.hash);
        put_u32le(bytes + SLOT_SIZE * j + 4, slot.pos);
      }
    }
    if (!output_put(db.out, bytes, size_t{slots} * SLOT_SIZE)) return DbFailure::kWrite;
    for (uint32_t j = 0; j < slots; ++j) {
      if (!position_add(db.pos, SLOT_SIZE)) return DbFailure::kTooLarge;
    }
  }
  return DbFailure::kNone;
}

DbFailure dbfile_finish(DbFile& db, const char* fn, const char* fntemp, Allocator allocate) {
  // The tables hold two slots per record. A file they would carry past
  // 2^32 - 1 is too large, which is to be said before the partition asks for
  // memory it may not get (or may not ask for: INDEX_MAX_TOTAL).
  if (uint64_t{db.pos} + uint64_t{2} * SLOT_SIZE * db.builder.entries > UINT32_MAX)
    return DbFailure::kTooLarge;
  if (!index_partition(db.builder, allocate)) return DbFailure::kNoMemory;
  if (DbFailure f = write_tables(db); f != DbFailure::kNone) return f;
  if (!output_flush(db.out)) return DbFailure::kWrite;
  if (!write_all_at(db.fd, db.builder.header, HEADER_SIZE, 0)) return DbFailure::kWrite;
  if (fsync(db.fd) != 0) return DbFailure::kFsync;
  int fd = db.fd;
  db.fd = -1;
  if (close(fd) != 0) return DbFailure::kClose;
  if (std::rename(fntemp, fn) != 0) return DbFailure::kRename;
  return DbFailure::kNone;
}

}  // namespace pindrel
