// A set on disk, and the manifest that makes a version of it.
//
//   SET/                    the set's directory
//     CURRENT               symbolic link to the live version, replaced by rename
//     v00000007/            a version: shard files and, written last, MANIFEST
//       shard-00000.db      each an ordinary database
//       ...
//       MANIFEST
//
// A version directory without a complete MANIFEST is not a version: a build
// still running, or one that died. The manifest is text, one item per line:
//
//   pindrel-set 1
//   shard-function fmix32-mulshift
//   shards N
//   shard 0 shard-00000.db SIZE RECORDS xxh3-64:HEX16
//   ...                     (one line per shard, in shard order)
//   end
//
// SIZE is the file's size in bytes, RECORDS its record count, HEX16 the XXH3
// 64-bit hash of the whole file (seed 0), 16 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pindrel/set.h"
#include "pindrel/status.h"

namespace pindrel {

inline constexpr const char* SET_CURRENT = "CURRENT";
// A version directory is made under a temporary name beside SET_DIR/begin
// (io/files.h), then renamed to its number.
inline constexpr const char* SET_BEGIN = "begin";
inline constexpr const char* SET_MANIFEST = "MANIFEST";
inline constexpr uint32_t MANIFEST_FORMAT = 1;

// "v00000007" for version 7.
std::string set_version_name(uint64_t version);
// The version number of a directory name that set_version_name gives, or
// false for any other name.
bool set_version_number(std::string_view name, uint64_t* version);
// Whether a set's directory may hold an entry named `name`: CURRENT, a
// version's directory, or what beginning a version or switching CURRENT makes
// on its way (begin.tmp-XXXXXXXX, CURRENT.tmp-XXXXXXXX), as a build that runs beside this one may
// have just made.
bool set_dir_entry(std::string_view name);
// "shard-00003.db" for shard 3.
std::string set_shard_name(uint32_t shard);

std::string manifest_text(const Manifest& manifest);

// Parses a manifest. False, with *error saying what and on which line, when
// the text is not one: empty, an unknown format version or line, a shard out
// of order, a missing "end", a number that does not parse, a checksum that is
// not 16 lower-case hex digits, a file name that is not a plain name in the
// version directory. Bytes of the text that *error quotes are shown as
// set_shown shows them.
bool manifest_parse(std::string_view text, Manifest* manifest, std::string* error);

// The checksum the manifest records: XXH3-64 (seed 0) of the whole file, or
// of `n` bytes in memory.
Result<uint64_t> set_file_checksum(const std::string& path);
uint64_t set_checksum(const unsigned char* bytes, size_t n);

// `bytes` as a message shows them, on one line and visibly: printable ASCII
// as itself, a backslash, tab, line feed and carriage return as \\, \t, \n and
// \r, every other byte as \xHH ("1\r" for the bytes '1' and CR).
std::string set_shown(std::string_view bytes);

}  // namespace pindrel
