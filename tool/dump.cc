// pindrel-dump DB: every record in the build tool's input syntax, so that
// `pindrel-dump a.db | pindrel b.db b.tmp` rebuilds the same file; or as
// "KEY<TAB>DATA" lines with --tsv, or the keys alone with --keys. DB may be a
// set, whose shards are dumped one after the other.

#include <string>
#include <vector>

#include "common.h"
#include "forms.h"
#include "source.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

// Records whose keys are looked up together to tell first appearances.
constexpr size_t BATCH = 1024;

constexpr Option OPTIONS[] = {
    {"tsv", 't', nullptr, "\"KEY<TAB>DATA\" lines"},
    {"keys", 'k', nullptr, "the keys alone, each once"},
    {"all", 'a', nullptr, "with --keys: the key of every record"},
    {"null", '0', nullptr, "end each line with a NUL, not a line feed"},
    {"escape", 'e', nullptr, "write \\t \\n \\r \\\\ for tab, LF, CR and backslash"}};

constexpr Command COMMAND = {
    .name = "pindrel-dump",
    .usage = "[-t | -k [-a]] [-0e] DB",
    .about =
        "Writes every record of DB in file order as \"+KEYLEN,DATALEN:KEY->DATA\" and a line\n"
        "feed, then one more line feed: the input that builds the same database again.\n"
        "\n"
        "With --tsv, writes \"KEY<TAB>DATA\" and a line feed per record; with --keys, each key\n"
        "once, in order of first appearance, or with --all the key of every record. -0 ends\n"
        "each line with a NUL instead; --escape writes tab, line feed, carriage return and\n"
        "backslash as \\t \\n \\r \\\\. A key or data that the chosen form cannot carry ends\n"
        "the dump with status 1, naming the record's offset.\n"
        "\n"
        "DB is a database file, or a directory: a set, whose CURRENT names the version read,\n"
        "or one version of a set. A set's records go out shard after shard, each shard's in\n"
        "file order; messages name the shard's file.",
    .options = OPTIONS,
    .min_operands = 1,
    .max_operands = 1,
};

struct Lines {
  const std::string* path;  // of the file whose records are written
  bool tsv;                 // "KEY<TAB>DATA", else the key alone
  TextForm form;
};

// Ends the dump when the form cannot write `bytes`, the `part` of the record
// at `position`.
void check_writable(const Lines& l, uint32_t position, const char* part, std::string_view bytes) {
  const char* what = text_refusal(l.form, bytes, l.tsv);
  if (what == nullptr) return;
  fatal(COMMAND,
        *l.path + ": record at offset " + std::to_string(position) + ": the " + part + " holds " +
            what + ": use --escape" + (std::string(what) == "a NUL" ? " without -0" : ""),
        EXIT_USAGE);
}

// One line for the record at `position`, unless the form cannot carry it.
void write_line(const Lines& l, uint32_t position, std::string_view key, std::string_view data) {
  check_writable(l, position, "key", key);
  if (l.tsv) check_writable(l, position, "data", data);
  text_write(COMMAND, l.form, key);
  if (l.tsv) {
    out(COMMAND, "\t");
    text_write(COMMAND, l.form, data);
  }
  out(COMMAND, std::string_view(&l.form.end, 1));
}

// The keys of a batch of records, each written when its record is the first
// with its key: a lookup of the key then lands on this very record, which
// the data's address tells. Needs no memory for the keys already seen.
struct FirstKeys {
  struct Record {
    std::string_view key, data;
    uint32_t position;
  };
  std::vector<Record> records;
  std::vector<std::string_view> keys;
  std::vector<Database::Hit> hits = std::vector<Database::Hit>(BATCH);

  // The records are those of the file l.path names.
  void flush(const Source& source, const Lines& l) {
    source.get_many(keys, hits);  // a fault shows as a record not found, below
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      // Lookups of a record's own key must find a record: asked alone, the
      // lookup names the fault on the probe, if there is one. (In a set, a
      // record outside its key's shard is not found either.)
      if (!hits[i].found) {
        Result<std::string_view> alone = source.get(r.key);
        fatal(
            COMMAND,
            !alone.ok() && !alone.status().not_found_error()
                ? alone.status().message()
                : *l.path + ": " +
                      Status::corrupt(r.position, "no lookup of its key finds a record").message());
      }
      if (hits[i].data.data() == r.data.data()) write_line(l, r.position, r.key, r.data);
    }
    records.clear();
    keys.clear();
  }
};

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(COMMAND.name);
  Args args = parse_args(COMMAND, argc, argv);
  options_exclude(COMMAND, args, "tsv", "keys");
  option_needs(COMMAND, args, "all", {"keys"});
  option_needs(COMMAND, args, "null", {"tsv", "keys"});
  option_needs(COMMAND, args, "escape", {"tsv", "keys"});
  const Source source = Source::open_or_quit(COMMAND, args.operands[0], EXIT_SYSTEM);
  Lines lines = {nullptr,
                 args.has("tsv"),
                 {.escape = args.has("escape"), .end = args.has("null") ? '\0' : '\n'}};
  const bool records = !args.has("tsv") && !args.has("keys");
  const bool first_keys = args.has("keys") && !args.has("all");

  // A set's shards one after the other, each in file order.
  FirstKeys batch;
  for (uint32_t file = 0; file < source.file_count(); ++file) {
    lines.path = &source.file_path(file);
    RecordCursor cursor = source.file(file).records();
    while (cursor.next()) {
      if (records) {
        record_write(COMMAND, '+', cursor.key(), cursor.data());
      } else if (!first_keys) {
        write_line(lines, cursor.position(), cursor.key(), cursor.data());
      } else {
        batch.records.push_back({cursor.key(), cursor.data(), cursor.position()});
        batch.keys.push_back(cursor.key());
        if (batch.keys.size() == BATCH) batch.flush(source, lines);
      }
    }
    if (first_keys) batch.flush(source, lines);
    if (!cursor.status().ok()) fatal(COMMAND, cursor.status().prefixed(*lines.path).message());
  }
  if (records) out(COMMAND, "\n");
  out_flush(COMMAND);
  return EXIT_OK;
}
