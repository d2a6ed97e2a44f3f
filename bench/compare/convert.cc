// pindrel-compare-convert FORMAT [HEADER...] < records > converted
//
// Rewrites a pindrel record stream in the load format of another store, the
// records in the same order:
//
//   tsv                 "key<TAB>data\n" per record, for the sqlite3 shell's
//                       .import, kchashmgr import and tchmgr importtsv. Refuses
//                       keys or data holding a tab, line feed, carriage return
//                       or double quote, which those readers would split or
//                       unquote.
//   dump NAME=VALUE...  the printable dump format read by mdb_load and
//                       db5.3_load: "VERSION=3", "format=print", each NAME=VALUE
//                       given, "HEADER=END", then per record a key line and a
//                       data line, each a space and the bytes with backslash
//                       written "\\" and any byte outside ' '..'~' as "\xx" in
//                       hex; "DATA=END" last.
//
// Exits 0 when done, 1 on a usage error or malformed input, 111 when reading
// or writing fails.

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "records.h"

namespace {

[[noreturn]] void quit_usage(const char* why) {
  std::fprintf(stderr,
               "pindrel-compare-convert: %s\n"
               "usage: pindrel-compare-convert tsv < records\n"
               "       pindrel-compare-convert dump [NAME=VALUE...] < records\n",
               why);
  std::exit(1);
}

void put_tsv_field(compare::Output& out, std::string_view field, const char* what) {
  if (field.find_first_of("\t\n\r\"") != std::string_view::npos) {
    compare::quit(std::string("a ") + what +
                      " holds a tab, line feed, carriage return or double quote, which tsv "
                      "cannot carry",
                  1);
  }
  out.put(field);
}

void put_dump_line(compare::Output& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put(' ');
  size_t plain = 0;  // start of the run of bytes that go out as they are
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= ' ' && c <= '~' && c != '\\') continue;
    out.put(bytes.substr(plain, i - plain));
    if (c == '\\') {
      out.put("\\\\");
    } else {
      const char escaped[3] = {'\\', kHex[c >> 4], kHex[c & 15]};
      out.put(std::string_view(escaped, 3));
    }
    plain = i + 1;
  }
  out.put(bytes.substr(plain));
  out.put('\n');
}

}  // namespace

int main(int argc, char** argv) {
  compare::tool_name = "pindrel-compare-convert";
  if (argc < 2) quit_usage("missing FORMAT");
  const std::string_view format = argv[1];
  const bool tsv = format == "tsv";
  if (!tsv && format != "dump") quit_usage("FORMAT must be tsv or dump");
  if (tsv && argc > 2) quit_usage("tsv takes no header lines");
  for (int i = 2; i < argc; ++i) {
    if (std::strchr(argv[i], '=') == nullptr || std::strchr(argv[i], '\n') != nullptr)
      quit_usage("a header line must be one NAME=VALUE");
  }

  const std::string input = compare::read_all(0, "standard input");
  compare::RecordReader records(input);
  compare::Output out;
  if (!tsv) {
    out.put("VERSION=3\nformat=print\n");
    for (int i = 2; i < argc; ++i) {
      out.put(argv[i]);
      out.put('\n');
    }
    out.put("HEADER=END\n");
  }
  std::string_view key, data;
  while (records.next(key, data)) {
    if (tsv) {
      put_tsv_field(out, key, "key");
      out.put('\t');
      put_tsv_field(out, data, "record's data");
      out.put('\n');
    } else {
      put_dump_line(out, key);
      put_dump_line(out, data);
    }
  }
  if (!tsv) out.put("DATA=END\n");
  out.flush();
  return 0;
}
