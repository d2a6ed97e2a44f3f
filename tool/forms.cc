/*
 * Checks, escapes and writes keys and data as text lines or as length-prefixed records. A caller
 * asks text_refusal before text_write, which would write an unsuitable byte unasked; record_write
 * needs no such question, since its lengths tell a reader where key and data end. For keys that
 * arrive escaped, text_unescape undoes what text_write does.
 */
#include "forms.h"

#include <algorithm>
#include <cstdio>

#include "pindrel/escape.h"

namespace pindrel::cli {

namespace {

// The default means NUL because text_refusal passes only bytes it has refused.
const char* byte_name(unsigned char c) {
  switch (c) {
    case '\t':
      return "a tab";
    case '\n':
      return "a line feed";
    case '\r':
      return "a carriage return";
    default:
      return "a NUL";
  }
}

}  // namespace

const char* text_refusal(const TextForm& form, std::string_view field, bool tabbed) {
  // Every byte a form may refuse is one of these four, so one pass asks the
  // form about only those bytes.
  for (unsigned char c : field) {
    if (c > '\r' && c != 0) continue;
    // No escape stands for NUL, so escaping rescues the other three bytes but not this one.
    const bool refused = c == '\0'                ? form.end == '\0'
                         : c == '\t'              ? tabbed && !form.escape
                         : c == '\n' || c == '\r' ? !form.escape && form.end == '\n'
                                                  : false;
    if (refused) return byte_name(c);
  }
  return nullptr;
}

void text_write(const Command& command, const TextForm& form, std::string_view field) {
  if (!form.escape) return out(command, field);
  // Unescaped stretches go out whole: a, tab, b is written as "a", then "\t" as two characters,
  // then "b".
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < field.size(); ++i) {
    const char e = escape_letter(static_cast<unsigned char>(field[i]));
    if (e == 0) continue;
    const char pair[2] = {'\\', e};
    out(command, field.substr(run, i - run));
    out(command, std::string_view(pair, 2));
    run = i + 1;
  }
  out(command, field.substr(run));
}

void record_write(const Command& command, char lead, std::string_view key, std::string_view data) {
  char lengths[32];
  int n = std::snprintf(lengths, sizeof lengths, "%c%zu,%zu:", lead, key.size(), data.size());
  out(command, std::string_view(lengths, static_cast<size_t>(n)));
  out(command, key);
  out(command, "->");
  out(command, data);
  out(command, "\n");
}

bool text_unescape(char* text, size_t* n, size_t* bad) {
  auto* begin = reinterpret_cast<unsigned char*>(text);
  unsigned char* at = nullptr;
  unsigned char* end = unescape_in_place(begin, begin + *n, &at);
  if (end == nullptr) {
    *bad = static_cast<size_t>(at - begin);
    // *n still holds the old length here.
    return false;
  }
  *n = static_cast<size_t>(end - begin);
  return true;
}

std::string text_columns(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    if (row.size() > width.size()) width.resize(row.size(), 0);
    // Widths count bytes, and rows may differ in length.
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string s;
  for (const auto& row : rows) {
    // Writing c + 1 on the left keeps an empty row from wrapping size() - 1; such a row becomes a
    // blank line.
    for (size_t c = 0; c + 1 < row.size(); ++c)
      s += row[c] + std::string(width[c] + 2 - row[c].size(), ' ');
    if (!row.empty()) s += row.back();
    s += "\n";
  }
  return s;
}

}  // namespace pindrel::cli
