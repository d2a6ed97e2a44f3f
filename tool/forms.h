// The forms in which the read tools write keys and data: the record syntax of
// the build tool, which carries any bytes, and text lines, raw or with the
// four backslash escapes, each line ended by a line feed or by a NUL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"

namespace pindrel::cli {

struct TextForm {
  bool escape = false;  // tab, line feed, carriage return and backslash as \t \n \r \\.
  char end = '\n';      // what ends each line: '\n', or '\0' (-0)
};

// Null when `form` can write `field` so that a reader splitting at the form's
// line ends (and, for a `tabbed` field, at tabs) gets it back; else what
// stands in the way: "a line feed", "a carriage return", "a tab" or "a NUL".
// A raw line refuses carriage returns as well as line feeds, since readers of
// lines drop a carriage return before the line feed; escaped text refuses
// only a NUL, and only when NUL ends the lines.
const char* text_refusal(const TextForm& form, std::string_view field, bool tabbed);

// Writes `field` to standard output, escaped if the form says so; adds no
// line end and checks nothing (text_refusal does).
void text_write(const Command& command, const TextForm& form, std::string_view field);

// Writes "LEAD KLEN,DLEN:KEY->DATA" and a line feed: '+' as lead is one record
// of the build tool's input.
void record_write(const Command& command, char lead, std::string_view key, std::string_view data);

// Replaces the escapes in text[0..*n) by the bytes they stand for, in place,
// and sets *n to the new length. False, leaving the index of the backslash in
// *bad, when a backslash starts none of the four escapes (a lone one at the
// end included).
bool text_unescape(char* text, size_t* n, size_t* bad);

// `rows` as lines of columns, each column as wide as its widest entry and
// two spaces from the next, the last one unpadded: a table for people that
// splits at blanks, as ls -l and ps print theirs.
std::string text_columns(const std::vector<std::vector<std::string>>& rows);

}  // namespace pindrel::cli
