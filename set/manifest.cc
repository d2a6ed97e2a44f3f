/*
 * Turns a Manifest into its text form and back, and supplies the names, checksums and quoted bytes
 * that go with it. Writer and parser mirror each other: the strict parser expects the line order,
 * shard numbering and fixed-width checksums that the writer produces, so a change to one needs the
 * same change in the other. Version names likewise are recognised by parsing the number and
 * formatting it again. The functions share no mutable state; results go out through return values
 * or pointers.
 */
#include "set/manifest.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "io/files.h"
#include "pindrel/escape.h"

namespace pindrel {

std::string set_version_name(uint64_t version) {
  char name[32];
  std::snprintf(name, sizeof name, "v%08" PRIu64, version);
  return name;
}

bool set_version_number(std::string_view name, uint64_t* version) {
  // The shortest name is "v" and eight digits; larger numbers simply take more digits, as %08 sets
  // a minimum width.
  if (name.size() < 9 || name[0] != 'v') return false;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), *version);
  // Formatting the number again rejects surplus leading zeros: "v000000007" parses as 7, but 7 is
  // written "v00000007". In that case *version has been set although the result is false.
  return ec == std::errc() && end == name.data() + name.size() &&
         set_version_name(*version) == name;
}

bool set_dir_entry(std::string_view name) {
  uint64_t version;
  return name == SET_CURRENT || set_version_number(name, &version) ||
         fs_is_temp_name(name, SET_BEGIN) || fs_is_temp_name(name, SET_CURRENT);
}

std::string set_shard_name(uint32_t shard) {
  char name[32];
  std::snprintf(name, sizeof name, "shard-%05u.db", shard);
  return name;
}

std::string manifest_text(const Manifest& manifest) {
  std::string text = "pindrel-set " + std::to_string(MANIFEST_FORMAT) + "\n";
  text += "shard-function " + manifest.function + "\n";
  text += "shards " + std::to_string(manifest.shards.size()) + "\n";
  for (size_t i = 0; i < manifest.shards.size(); ++i) {
    const ManifestShard& s = manifest.shards[i];
    char sum[32];
    // Zero-padded, because parse_checksum accepts exactly 16 digits.
    std::snprintf(sum, sizeof sum, "%016" PRIx64, s.checksum);
    text += "shard " + std::to_string(i) + " " + s.file + " " + std::to_string(s.size) + " " +
            std::to_string(s.records) + " xxh3-64:" + sum + "\n";
  }
  return text + "end\n";
}

namespace {

// The words of one line, split at single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t start = 0;
  for (;;) {
    size_t space = line.find(' ', start);
    // Without a further space the length wraps to a huge value, which substr cuts to the rest of
    // the line. Two spaces in a row give an empty word, so the caller's word count no longer fits.
    // The views point into the caller's text.
    words.push_back(line.substr(start, space - start));
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

bool parse_number(std::string_view word, uint64_t* value) {
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  // Requiring the whole word to be consumed refuses "12x"; from_chars itself refuses signs, spaces
  // and values beyond 64 bits.
  return ec == std::errc() && end == word.data() + word.size();
}

// 16 lower-case hex digits, as manifest_text writes a checksum.
bool parse_checksum(std::string_view word, uint64_t* value) {
  if (word.size() != 16) return false;
  for (char c : word) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The result needs no check: 16 hex digits always fit in 64 bits.
  std::from_chars(word.data(), word.data() + word.size(), *value, 16);
  return true;
}

// A file name inside the version directory, and not the manifest itself.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name != SET_MANIFEST &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

bool manifest_parse(std::string_view text, Manifest* manifest, std::string* error) {
  *manifest = Manifest{};
  if (text.empty()) {
    *error = "empty, so not a manifest";
    return false;
  }
  size_t line_number = 0;
  uint64_t shards = 0;
  bool ended = false;
  // Reads line_number when called, so a failure found after the loop names the last line read.
  // *manifest keeps whatever was parsed before the failure.
  auto fail = [&](const std::string& what) {
    *error = "manifest line " + std::to_string(line_number) + ": " + what;
    return false;
  };
  while (!text.empty()) {
    size_t lf = text.find('\n');
    ++line_number;
    // Even the last line needs its line feed, so a text cut off right after "end" is refused.
    if (lf == std::string_view::npos) return fail("no line feed at the end");
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf + 1);
    if (ended) return fail("text after \"end\"");
    std::vector<std::string_view> w = words_of(line);
    uint64_t n = 0;
    if (line_number == 1) {
      if (w.size() != 2 || w[0] != "pindrel-set") return fail("not a set manifest");
      if (!parse_number(w[1], &n) || n != MANIFEST_FORMAT)
        return fail("unknown manifest format " + set_shown(w[1]));
    } else if (line_number == 2) {
      if (w.size() != 2 || w[0] != "shard-function") return fail("expected the shard function");
      manifest->function = w[1];
    } else if (line_number == 3) {
      if (w.size() != 2 || w[0] != "shards" || !parse_number(w[1], &shards) || shards == 0 ||
          shards > UINT32_MAX)
        return fail("expected the shard count");
    } else if (w.size() == 1 && w[0] == "end") {
      // The loop goes on, so that anything following, even a blank line, is refused on the next
      // pass.
      ended = true;
    } else {
      ManifestShard s;
      constexpr std::string_view SUM = "xxh3-64:";
      if (w.size() != 6 || w[0] != "shard") return fail("expected a shard or \"end\"");
      // The index must equal the number of shards read so far, which rules out gaps, duplicates
      // and reordering.
      if (!parse_number(w[1], &n) || n != manifest->shards.size())
        return fail("expected shard " + std::to_string(manifest->shards.size()));
      // With "shards 2", a line for shard 2 stops here, before the list outgrows the declared
      // count.
      if (n >= shards) return fail("more shards than the " + std::to_string(shards) + " declared");
      if (!plain_name(w[2])) return fail("bad shard file name");
      s.file = w[2];
      if (!parse_number(w[3], &s.size) || !parse_number(w[4], &s.records))
        return fail("bad size or record count");
      // The prefix test comes first: on a word shorter than the prefix, the second substr would
      // throw.
      if (w[5].substr(0, SUM.size()) != SUM ||
          !parse_checksum(w[5].substr(SUM.size()), &s.checksum))
        return fail("bad checksum");
      manifest->shards.push_back(std::move(s));
    }
  }
  if (line_number < 3) return fail("the manifest ends early");
  if (!ended) return fail("no \"end\": the manifest is incomplete");
  // Only too few shards can get here, as the loop refuses a surplus.
  if (manifest->shards.size() != shards)
    return fail(std::to_string(manifest->shards.size()) + " shards listed, " +
                std::to_string(shards) + " declared");
  return true;
}

std::string set_shown(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string shown;
  for (const char ch : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and index HEX out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if (const char letter = escape_letter(c)) {
      shown += '\\';
      shown += letter;
    } else if (c < 0x20 || c >= 0x7f) {
      shown += "\\x";
      shown += HEX[c >> 4];
      shown += HEX[c & 15];
    } else {
      shown += ch;
    }
  }
  return shown;
}

Result<uint64_t> set_file_checksum(const std::string& path) {
  // Read, not mapped: a mapping of every shard at once counts in the
  // process's resident memory, the whole set's size.
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  // Hashing in pieces of up to 1 MiB gives the same digest as set_checksum over the whole content
  // at once.
  Status s = fs_read_each(path, size_t{1} << 20, [&](const unsigned char* p, size_t n) {
    XXH3_64bits_update(&state, p, n);
    return true;
  });
  if (!s.ok()) return s;
  return static_cast<uint64_t>(XXH3_64bits_digest(&state));
}

uint64_t set_checksum(const unsigned char* bytes, size_t n) {
  return static_cast<uint64_t>(XXH3_64bits(bytes, n));
}

}  // namespace pindrel
