// The pieces of a set build: what the split step leaves in a version
// directory for the build step to read, and the commit removes.
//
//   vNNNNNNNN/pieces/                 created by the first split
//     part-00000/                     one split's output, renamed into place whole
//       shard-00000 ... shard-NNNNN   one piece per shard, empty ones included
//     part-00001.tmp-XXXXXXXX/        a split still running, or one that died
//
// A piece is in the record syntax, ended by the end-of-records line feed:
// the part's records of that shard, in input order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pindrel/set_build.h"

namespace pindrel {

inline constexpr const char* SET_PIECES = "pieces";

// "part-00007" for part 7.
std::string set_part_name(uint32_t part);
// The number of a part directory's name as set_part_name gives it, or false
// for any other name (a split's temporary directory among them).
bool set_part_number(std::string_view name, uint32_t* part);
// "shard-00003" for shard 3's piece.
std::string set_piece_name(uint32_t shard);

}  // namespace pindrel
