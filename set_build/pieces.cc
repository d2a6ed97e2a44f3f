/*
 * Formats part and shard numbers zero-padded to five digits, so that names sort in numeric order
 * up to 99999, and reads a part's number back.
 */
#include "set_build/pieces.h"

#include <charconv>
#include <cstdio>

namespace pindrel {

std::string set_part_name(uint32_t part) {
  char name[32];
  std::snprintf(name, sizeof name, "part-%05u", part);
  return name;
}

bool set_part_number(std::string_view name, uint32_t* part) {
  constexpr std::string_view PREFIX = "part-";
  if (name.size() != PREFIX.size() + 5 || name.substr(0, PREFIX.size()) != PREFIX) return false;
  for (char c : name.substr(PREFIX.size())) {
    if (c < '0' || c > '9') return false;
  }
  // The result needs no check: five digits reach at most 99999, which fits, and "00007" gives 7. A
  // rejected name leaves *part untouched.
  std::from_chars(name.data() + PREFIX.size(), name.data() + name.size(), *part);
  return true;
}

std::string set_piece_name(uint32_t shard) {
  char name[32];
  std::snprintf(name, sizeof name, "shard-%05u", shard);
  return name;
}

}  // namespace pindrel
