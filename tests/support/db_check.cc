/*
 * Checks a database image held in memory and makes the texts that tests feed to tools or compare
 * with their output. check_database works in passes, each relying on what the earlier ones proved:
 * table bounds, then records, then slots, then each key's probe order. The first fault ends it,
 * and database_pairs turns that fault into a test failure.
 */
#include "support/db_check.h"

#include <map>

#include <gtest/gtest.h>

#include "format/format.h"

namespace pindrel::test {

namespace {

// Does no bounds check of its own, so callers must first know that the bytes at `at` lie inside
// the file.
uint32_t u32_at(const std::string& file, uint64_t at) {
  return get_u32le(reinterpret_cast<const unsigned char*>(file.data()) + at);
}

std::string fault(const std::string& what, uint64_t at) {
  return what + " at offset " + std::to_string(at);
}

}  // namespace

std::string check_database(const std::string& file, std::vector<StoredRecord>* records) {
  records->clear();
  const uint64_t size = file.size();
  if (size < HEADER_SIZE) return fault("file shorter than the header", 0);
  // Positions are 32 bits wide; this limit is what lets the casts of `at` below lose nothing.
  if (size > UINT32_MAX) return fault("file longer than 2^32 - 1 bytes", 0);

  // The first descriptor sets where the tables begin, and each later table must start where the
  // one before it ended. A bucket without slots therefore shares its position with the next. The
  // sum is kept in 64 bits so that large slot counts cannot wrap it.
  uint64_t expected = u32_at(file, 0);
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    uint64_t at = uint64_t{DESCRIPTOR_SIZE} * b;
    if (u32_at(file, at + DESCRIPTOR_TABLE_AT) != expected)
      return fault("descriptor not contiguous", at);
    expected += uint64_t{SLOT_SIZE} * u32_at(file, at + DESCRIPTOR_SLOTS_AT);
  }
  if (expected != size) return fault("tables do not end at the end of the file", 0);

  const uint64_t tables = u32_at(file, 0);
  if (tables < HEADER_SIZE) return fault("tables overlap the header", 0);
  std::map<uint32_t, size_t> record_at;  // position -> index in records
  uint64_t at = HEADER_SIZE;
  while (at < tables) {
    if (tables - at < RECORD_HEADER_SIZE) return fault("record header cut off", at);
    uint64_t k = u32_at(file, at + RECORD_KEY_LENGTH_AT);
    uint64_t d = u32_at(file, at + RECORD_DATA_LENGTH_AT);
    // Both lengths were widened to 64 bits, so their sum cannot wrap, and the check above keeps
    // the subtraction from going below zero.
    if (k + d > tables - at - RECORD_HEADER_SIZE) return fault("record runs into the tables", at);
    record_at[static_cast<uint32_t>(at)] = records->size();
    records->push_back({file.substr(at + RECORD_HEADER_SIZE, k),
                        file.substr(at + RECORD_HEADER_SIZE + k, d), static_cast<uint32_t>(at)});
    at += RECORD_HEADER_SIZE + k + d;
  }

  uint64_t record_bytes = tables - HEADER_SIZE;
  if (size != HEADER_SIZE + record_bytes + uint64_t{SLOT_SIZE} * SLOTS_PER_RECORD * records->size())
    return fault("size formula does not hold", 0);

  std::vector<uint32_t> per_bucket(BUCKETS, 0);
  for (const StoredRecord& r : *records) {
    ++per_bucket[hash_bucket(hash_bytes(
        HASH_START, reinterpret_cast<const unsigned char*>(r.key.data()), r.key.size()))];
  }
  std::vector<int> reached(records->size(), 0);
  for (uint32_t b = 0; b < BUCKETS; ++b) {
    uint32_t table = u32_at(file, DESCRIPTOR_SIZE * b + DESCRIPTOR_TABLE_AT);
    uint32_t slots = u32_at(file, DESCRIPTOR_SIZE * b + DESCRIPTOR_SLOTS_AT);
    if (slots != SLOTS_PER_RECORD * per_bucket[b])
      return fault("slot count is not twice the bucket's records", DESCRIPTOR_SIZE * b);
    for (uint32_t s = 0; s < slots; ++s) {
      uint64_t slot = table + uint64_t{SLOT_SIZE} * s;
      uint32_t hash = u32_at(file, slot + SLOT_HASH_AT), pos = u32_at(file, slot + SLOT_POS_AT);
      // Position 0 lies in the header, where no record can start, so it marks an empty slot.
      if (pos == 0) {
        if (hash != 0) return fault("empty slot with a hash", slot);
        continue;
      }
      auto it = record_at.find(pos);
      if (it == record_at.end()) return fault("slot not at a record boundary", slot);
      const std::string& key = (*records)[it->second].key;
      if (hash !=
          hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(key.data()), key.size()))
        return fault("slot hash differs from its key's hash", slot);
      if (hash_bucket(hash) != b) return fault("slot in the wrong bucket", slot);
      ++reached[it->second];
    }
  }
  for (size_t i = 0; i < records->size(); ++i) {
    // Zero means a record no lookup can find, two or more a record that would be returned twice.
    if (reached[i] != 1) return fault("record not reached by exactly one slot", (*records)[i].pos);
  }

  // From each key's start slot, the records met with that key, in probe order,
  // must be all of its records in input order.
  std::map<std::string, std::vector<uint32_t>> by_key;
  for (const StoredRecord& r : *records) by_key[r.key].push_back(r.pos);
  for (const auto& [key, positions] : by_key) {
    KeyHash h =
        hash_bytes(HASH_START, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    uint32_t b = hash_bucket(h);
    uint32_t table = u32_at(file, DESCRIPTOR_SIZE * b + DESCRIPTOR_TABLE_AT);
    uint32_t slots = u32_at(file, DESCRIPTOR_SIZE * b + DESCRIPTOR_SLOTS_AT);
    std::vector<uint32_t> met;
    uint32_t s = hash_start_slot(h, slots);
    // Probes as a lookup does, stopping at the first empty slot, so a record placed behind a gap
    // is not met. The count bounds the walk to one round of the table.
    for (uint32_t probes = 0; probes < slots; ++probes) {
      uint64_t slot = table + uint64_t{SLOT_SIZE} * s;
      uint32_t pos = u32_at(file, slot + SLOT_POS_AT);
      if (pos == 0) break;
      // Different keys can share a hash, so the key is compared too; slots of other keys are
      // stepped over. The slot pass has shown that every non-empty position is in record_at.
      if (u32_at(file, slot + SLOT_HASH_AT) == h && (*records)[record_at[pos]].key == key)
        met.push_back(pos);
      s = next_slot(s, slots);
    }
    // For a key stored at 3000 and then 3050, meeting 3050 first gives {3050, 3000}, which is a
    // fault.
    if (met != positions)
      return fault("records of a key not met in input order from its start slot", positions[0]);
  }
  return "";
}

// A fault does not stop the caller: the records parsed before it are still returned, in file order
// with repeated keys kept.
Pairs database_pairs(const std::string& file) {
  std::vector<StoredRecord> records;
  std::string problem = check_database(file, &records);
  EXPECT_EQ(problem, "");
  Pairs pairs;
  for (const StoredRecord& r : records) pairs.emplace_back(r.key, r.data);
  return pairs;
}

}  // namespace pindrel::test

namespace pindrel::test {

// Escaping the backslash itself keeps the result unambiguous: a tab becomes \t, while a backslash
// followed by the letter t becomes \\t.
std::string escaped(std::string_view bytes) {
  std::string s;
  for (char c : bytes) {
    const char* e = c == '\t'   ? "\\t"
                    : c == '\n' ? "\\n"
                    : c == '\r' ? "\\r"
                    : c == '\\' ? "\\\\"
                                : nullptr;
    if (e)
      s += e;
    else
      s += c;
  }
  return s;
}

// The lengths count bytes, so keys and data may themselves hold "->" or line feeds. The pair (a,
// bc) gives "+1,2:a->bc" and a line feed, then the closing one; no pairs give a single line feed.
std::string record_stream(const Pairs& pairs) {
  std::string s;
  for (const auto& [key, data] : pairs) {
    s += '+';
    s += std::to_string(key.size());
    s += ',';
    s += std::to_string(data.size());
    s += ':';
    s += key;
    s += "->";
    s += data;
    s += '\n';
  }
  s += '\n';
  return s;
}

}  // namespace pindrel::test
