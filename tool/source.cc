/*
 * Lets a tool read one database file or one pinned version of a set through the same calls. open()
 * fills either db_ or set_, and the lookups and verify() branch on set_, using db_ only when set_
 * is null. Results from a set pass through unchanged, while database faults from get, get_many and
 * verify gain path_ here.
 */
#include "source.h"

#include <utility>

#include <sys/stat.h>

#include "pindrel/verify.h"

namespace pindrel::cli {

Source::Source(std::string path, std::optional<Database> db, std::shared_ptr<const SetVersion> set)
    : path_(std::move(path)), db_(std::move(db)), set_(std::move(set)) {}

Result<Source> Source::open(const std::string& path) {
  // A path that cannot be looked at goes to Database::open, whose message
  // then says why, as it did before sets.
  struct stat st;
  // stat follows symbolic links, so a link to a set's directory opens as a set too.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Result<Set> set = Set::open(path);
    if (!set.ok()) return set.status();
    // The pin keeps the version open; the handle, which could reload, goes.
    return Source(path, std::nullopt, set->pin());
  }
  Result<Database> db = Database::open(path);
  if (!db.ok()) {
    const Status& s = db.status();
    return s.code() == ErrorCode::kCorrupt ? s.prefixed(path) : s;
  }
  return Source(path, std::move(*db), nullptr);
}

Source Source::open_or_quit(const Command& command, const std::string& path, int corrupt_status) {
  Result<Source> source = open(path);
  if (!source.ok()) {
    const Status& s = source.status();
    // The dereference below relies on fatal() ending the process, since a failed result holds no
    // Source.
    fatal(command, s.message(), s.code() == ErrorCode::kCorrupt ? corrupt_status : EXIT_SYSTEM);
  }
  return std::move(*source);
}

Result<std::string_view> Source::get(std::string_view key) const {
  if (set_) return set_->get(key);
  Result<std::string_view> data = db_->get(key);
  // A key that is not found is an ordinary answer, so its status goes back without the path.
  if (!data.ok() && !data.status().not_found_error()) return data.status().prefixed(path_);
  return data;
}

Status Source::get_many(std::span<const std::string_view> keys,
                        std::span<Database::Hit> hits) const {
  return set_ ? set_->get_many(keys, hits) : db_->get_many(keys, hits).prefixed(path_);
}

KeyCursor Source::find(std::string_view key) const {
  return set_ ? set_->find(key) : db_->find(key);
}

Result<uint64_t> Source::verify() const {
  if (set_) return pindrel::verify(*set_);
  Result<uint32_t> records = pindrel::verify(*db_);
  if (!records.ok()) {
    const Status& s = records.status();
    return s.code() == ErrorCode::kCorrupt ? s.prefixed(path_) : s;
  }
  // One database counts its records in 32 bits; the count is widened to the type a set's count
  // uses.
  return uint64_t{*records};
}

}  // namespace pindrel::cli
