/*
 * Holds the wording of each InputFailure in one table, which input_failure_text indexes by the
 * enumerator's value. The table's order must therefore follow the enum's.
 */
#include "input/pairs.h"

#include <cstddef>

#include "pindrel/escape.h"

namespace pindrel {

namespace {

// Indexed by InputFailure.
const char* const TEXTS[] = {
    "no failure",
    "unable to read",
    "out of memory",
    "the pair was refused",
    "expected a record or the line feed that ends the records, found the end of input",
    "expected the rest of the record, found the end of input",
    "expected the key length in decimal digits, then ','",
    "key length above 4294967295",
    "expected the data length in decimal digits, then ':'",
    "data length above 4294967295",
    "expected \"->\" after the key",
    "expected a line feed after the data",
    "expected the end of input after the line feed that ends the records",
    "no tab between key and value",
    ESCAPE_FAULT,
    "expected ',' or the end of the record, found '\"' inside an unquoted field",
    "expected ',' or the end of the record after a closing quote",
    "expected a closing quote for the field that opens here, found the end of input",
    "too few fields for the key and value columns",
    "key or value longer than 4294967295 bytes",
};
// Fails the build when the table and the enum differ in length, now 20 each. It can't notice two
// texts swapped, and it relies on kFieldTooLong staying the last enumerator.
static_assert(sizeof TEXTS / sizeof TEXTS[0] ==
              static_cast<size_t>(InputFailure::kFieldTooLong) + 1);

}  // namespace

// No bounds check: `failure` must be a declared enumerator. The text is static, so callers never
// free it.
const char* input_failure_text(InputFailure failure) {
  return TEXTS[static_cast<size_t>(failure)];
}

}  // namespace pindrel
