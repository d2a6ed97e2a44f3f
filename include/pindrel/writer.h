// Building a pindrel database from a program. The file is the one that
// `pindrel fn fntemp` writes for the same records, byte for byte, and it is
// committed the same way: built under the temporary name, forced to stable
// storage, then renamed over the final name, which no failure touches.
//
//   auto w = pindrel::Writer::create("colours.db", "colours.db.tmp");
//   if (!w.ok()) return fail(w.status().message());
//   Status s = w->add("red", "#ff0000");
//   if (s.ok()) s = w->add("green", "#00ff00");
//   if (s.ok()) s = w->commit();
//   if (!s.ok()) return fail(s.message());
//
// Memory grows by 8 bytes per record; keys and data go straight to the file.
// A Writer belongs to one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pindrel/api.h"
#include "pindrel/status.h"

namespace pindrel {

class PINDREL_API Writer {
 public:
  // Creates (or truncates) `fntemp`, with mode 0666 less the umask. fn and
  // fntemp should be on one file system, or the final rename fails.
  static Result<Writer> create(const std::string& fn, const std::string& fntemp);
  // The same with a temporary file of its own beside fn, created exclusively
  // under a name no other writer uses: fn, ".tmp-" and 8 random letters or
  // digits. temp_path() names it.
  static Result<Writer> create(const std::string& fn);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  // A writer destroyed before a successful commit closes and removes its
  // temporary file.
  ~Writer();

  // Appends one record. After a failure the writer refuses further calls
  // with that same Status.
  Status add(std::string_view key, std::string_view data);
  // Writes the tables and the header, fsyncs, closes and renames the
  // temporary file to fn. Once it has succeeded, fn holds the database.
  Status commit();

  // The temporary file being written, until commit() has renamed it.
  const std::string& temp_path() const;

 private:
  struct State;
  explicit Writer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pindrel
