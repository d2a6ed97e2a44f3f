#include "forms.h"

#include <cstdio>

namespace pindrel::cli {

namespace {

// Per byte, what an escaped form writes for it, or 0 for the byte itself.
constexpr char escape_of(unsigned char c) {
  switch (c) {
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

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
  size_t run = 0;  // start of the bytes not yet written
  for (size_t i = 0; i < field.size(); ++i) {
    const char e = escape_of(static_cast<unsigned char>(field[i]));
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
  size_t to = 0;
  for (size_t from = 0; from < *n; ++from) {
    char c = text[from];
    if (c == '\\') {
      const char e = from + 1 < *n ? text[from + 1] : '\0';
      c = e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == '\\' ? '\\' : '\0';
      if (c == '\0') {
        *bad = from;
        return false;
      }
      ++from;
    }
    text[to++] = c;
  }
  *n = to;
  return true;
}

}  // namespace pindrel::cli
