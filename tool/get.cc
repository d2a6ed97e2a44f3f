// pindrel-get [OPTION]... DB KEY: the data of the first record with KEY, or of
// every record with --all. pindrel-get --keys FILE DB: an answer for each key
// of FILE, in its order, looked up in batches. DB may be a set (source.h).

#include <string>
#include <vector>

#include "common.h"
#include "forms.h"
#include "keys.h"
#include "source.h"

using namespace pindrel;
using namespace pindrel::cli;

namespace {

// Keys per get_many call: enough to keep its pipeline of cache misses full,
// few enough that the batch's keys and records stay in the cache.
constexpr size_t BATCH = 1024;

constexpr Option OPTIONS[] = {
    {"all", 'a', nullptr, "every record of each key, in input order"},
    {"null", '0', nullptr, "keys and answers end with a NUL, not a line feed"},
    {"escape", 'e', nullptr, "keys and data with the escapes \\t \\n \\r \\\\"},
    {"records", 'r', nullptr, "answers in the record syntax, which any bytes survive"},
    {"keys", 'k', "FILE", "look up every key of FILE (- for standard input)"}};

constexpr Command COMMAND = {
    .name = "pindrel-get",
    .usage = "[-0aer] [-k FILE] DB [KEY]",
    .about =
        "Writes the data of the first record whose key is KEY to standard output, byte for\n"
        "byte, with nothing added. With --all, writes the data of every record with KEY, in\n"
        "input order, each followed by a line feed (a NUL with -0). Exits 100 when no record\n"
        "has KEY.\n"
        "\n"
        "With --keys, looks up every key of FILE (- for standard input), one per line (a\n"
        "carriage return before the line feed is dropped) or NUL-terminated with -0, and\n"
        "answers each in input order: \"KEY<TAB>DATA\" and a line feed (a NUL with -0) for a\n"
        "record, \"KEY\" alone for a key that has none. Exits 100 when any key has none.\n"
        "--escape reads and writes keys and data with the escapes \\t \\n \\r \\\\; --records\n"
        "writes \"+KLEN,DLEN:KEY->DATA\" per record and \"-KLEN,0:KEY->\" per absent key.\n"
        "\n"
        "DB is a database file, or a directory: a set, whose CURRENT names the version read,\n"
        "or one version of a set. A set looks each key up in the shard that holds it.",
    .options = OPTIONS,
    .min_operands = 1,
    .max_operands = 2,
};

// How the answers go out.
struct Answers {
  bool records;   // in the record syntax: '+' for a record, '-' for an absent key
  bool keyed;     // text answers carry their key: "KEY<TAB>DATA", or "KEY" when absent
  bool bare;      // the data alone with nothing after it: one key, no option that asks more
  TextForm form;  // of text answers
};

// Ends the process because `part` ("key" or "data") holds `what`, which the
// text form cannot write, naming the answer's place.
[[noreturn]] void refuse(const std::string& where, const char* part, const char* what) {
  const std::string use = std::string(what) == "a NUL" ? "use --records, or --escape without -0"
                                                       : "use --escape or --records";
  fatal(COMMAND, where + ": the " + part + " holds " + what + ": " + use, EXIT_USAGE);
}

// One record of `key`. `where` names it, should the form refuse it.
template <typename Where>
void answer_record(const Answers& a, std::string_view key, std::string_view data, Where where) {
  if (a.records) return record_write(COMMAND, '+', key, data);
  if (a.bare) return out(COMMAND, data);
  if (a.keyed) {
    if (const char* what = text_refusal(a.form, key, true)) refuse(where(), "key", what);
  }
  if (const char* what = text_refusal(a.form, data, a.keyed)) refuse(where(), "data", what);
  if (a.keyed) {
    text_write(COMMAND, a.form, key);
    out(COMMAND, "\t");
  }
  text_write(COMMAND, a.form, data);
  out(COMMAND, std::string_view(&a.form.end, 1));
}

// No record has `key`.
template <typename Where>
void answer_absent(const Answers& a, std::string_view key, Where where) {
  if (a.records) return record_write(COMMAND, '-', key, "");
  if (!a.keyed) return;
  if (const char* what = text_refusal(a.form, key, true)) refuse(where(), "key", what);
  text_write(COMMAND, a.form, key);
  out(COMMAND, std::string_view(&a.form.end, 1));
}

// Every record of `key` (the first alone without `all`); false when there is
// none. `where(position)` names the record at `position` in a message.
template <typename Where>
bool answer_key(const Source& source, const Answers& a, bool all, std::string_view key,
                Where where) {
  bool found = false;
  KeyCursor cursor = source.find(key);
  while (cursor.next()) {
    found = true;
    answer_record(a, key, cursor.data(), [&] { return where(cursor.position()); });
    if (!all) break;
  }
  if (!cursor.status().ok())
    fatal(COMMAND, cursor.status().prefixed(source.file_path(source.file_of(key))).message());
  return found;
}

// Answers the keys of `reader` in its order; false when any has no record.
bool answer_keys(const Source& source, const Answers& a, bool all, KeyReader& reader) {
  bool every = true;
  std::vector<std::string_view> keys;
  std::vector<Database::Hit> hits(BATCH);
  while (reader.next(keys, BATCH)) {
    // On a fault the key at fault reads as absent: each absent key is then
    // asked again alone, which names the fault in its turn.
    const bool faulted = !source.get_many(keys, hits).ok();
    for (size_t i = 0; i < keys.size(); ++i) {
      auto where = [&] { return reader.where(i); };
      if (!hits[i].found && faulted) {
        Result<std::string_view> r = source.get(keys[i]);
        if (!r.ok() && !r.status().not_found_error()) fatal(COMMAND, r.status().message());
      }
      if (!hits[i].found) {
        every = false;
        answer_absent(a, keys[i], where);
      } else if (!all) {
        answer_record(a, keys[i], hits[i].data, where);
      } else {
        answer_key(source, a, true, keys[i], [&](uint32_t) { return where(); });
      }
    }
  }
  if (!reader.failure().empty()) fatal(COMMAND, reader.failure(), reader.failure_status());
  return every;
}

}  // namespace

int main(int argc, char** argv) {
  exit_on_out_of_memory(COMMAND.name);
  Args args = parse_args(COMMAND, argc, argv);
  const char* keys = args.value("keys");
  if (args.operands.size() != (keys ? 1u : 2u)) usage_error(COMMAND);
  const std::string& path = args.operands[0];
  const bool all = args.has("all");
  Answers a;
  a.records = args.has("records");
  a.keyed = keys != nullptr;
  a.form.escape = args.has("escape");
  a.form.end = args.has("null") ? '\0' : '\n';
  a.bare = !keys && !all && !args.has("null") && !a.form.escape;

  if (keys) {
    // The keys are opened first: a missing key file is the caller's mistake
    // to hear of whatever the database is.
    KeyReader reader(keys, a.form.end, a.form.escape);
    if (!reader.failure().empty()) fatal(COMMAND, reader.failure(), reader.failure_status());
    const Source source = Source::open_or_quit(COMMAND, path, EXIT_SYSTEM);
    const bool every = answer_keys(source, a, all, reader);
    out_flush(COMMAND);
    return every ? EXIT_OK : EXIT_NO;
  }
  const Source source = Source::open_or_quit(COMMAND, path, EXIT_SYSTEM);
  const std::string& key = args.operands[1];
  const bool found = answer_key(source, a, all, key, [&](uint32_t position) {
    return source.file_path(source.file_of(key)) + ": record at offset " + std::to_string(position);
  });
  if (!found) answer_absent(a, key, [] { return std::string(); });
  out_flush(COMMAND);
  return found ? EXIT_OK : EXIT_NO;
}
