// A thread that watches over a long command that runs threads of its own:
// it alone takes SIGINT, SIGTERM and SIGHUP (blocked in every other thread),
// so that cleaning up after one is ordinary code, not a signal handler; and
// it draws the progress line on standard error.
//
// On a signal, what the command has claimed (a temporary file or directory)
// is removed and the process dies by that signal, as a shell expects of a
// process it interrupted. Once the command has nothing claimed after having
// claimed something, it is finishing (renaming, committing) and a signal
// waits for the exit, which discards it: an interruption then would report
// a failure that did not happen. Signals that were ignored when the process
// started (nohup) stay ignored.
#pragma once

#include <cstdint>
#include <string>

#include "pindrel/set_build.h"

namespace pindrel::cli {

struct WatchProgress {
  const char* name = "";  // the line starts with "NAME: "
  const BuildProgress* progress = nullptr;
  uint64_t size = 0;  // the input's size in bytes, 0 when unknown
  bool show = false;  // draw the line at all
};

// Seconds on a clock that only moves forward.
double now();

// Writes `text` to standard error, whole.
void write_text(const std::string& text);

// The progress line: "NAME: N records, X MB, Y MB/s", then the share done
// and the time left when the input's size is known (size > 0); once the
// input is read, "NAME: N records, X MB, " and what the build does then
// ("writing the tables", "syncing", "committing").
std::string progress_line(const char* name, uint64_t records, uint64_t bytes, double seconds,
                          uint64_t size, BuildPhase phase = BuildPhase::kInput);

// "%.2f s" of `seconds`, and the like: a number printed by a pattern.
std::string printed(const char* pattern, double a, double b = 0);

// Blocks the signals in the calling thread, so in every thread it starts
// from now on, and starts the watcher. Call before starting other threads.
void watch_start(const WatchProgress& progress);

// The path to remove on a signal; "" once the command is finishing.
void watch_claim(const std::string& path);

// Clears the progress line, so that a message or summary starts on a clean
// line; the line is not drawn again.
void watch_progress_end();

}  // namespace pindrel::cli
