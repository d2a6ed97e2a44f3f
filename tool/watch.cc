/*
 * Runs a detached thread that waits for fatal signals and uses the gaps between them to draw
 * progress. watch_start blocks the signals and then starts the thread, whose loop wakes at least
 * every quarter second. The command steers it through watch_claim and watch_progress_end, sharing
 * state under one mutex, while the build's counters are read through the progress pointer.
 */
#include "tool/watch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "io/files.h"
#include "io/stream.h"

namespace pindrel::cli {

namespace {

// An empty claim leads to kFinishing only from kPath; before any path is claimed it changes
// nothing.
enum class Claim { kNothingYet, kPath, kFinishing };

std::mutex mu;  // everything below
Claim claim = Claim::kNothingYet;
std::string claimed;
WatchProgress watched;
bool terminal = false;
bool ended = false;
size_t width = 0;  // characters of the progress line on the terminal
double started = 0, last_drawn = 0;
// Filled before the watcher thread exists, which is why watch() can wait on it without the mutex.
sigset_t signals;  // the fatal signals not ignored at the start

// For example, 3725 seconds gives "1 h 2 min": 3725 / 3600 is 1, and the remaining 125 / 60 is 2.
std::string duration(double seconds) {
  if (seconds < 60) return printed("%.0f s", seconds);
  if (seconds < 3600) return printed("%.0f min %.0f s", int(seconds) / 60, int(seconds) % 60);
  return printed("%.0f h %.0f min", int(seconds) / 3600, int(seconds) % 3600 / 60);
}

// Draws the progress line if the last one is old enough. Under the mutex.
void draw() {
  if (!watched.show || ended || watched.progress == nullptr) return;
  const double t = now();
  if (t - last_drawn < (terminal ? 0.25 : 1.0)) return;
  last_drawn = t;
  std::string line =
      progress_line(watched.name, watched.progress->records.load(), watched.progress->bytes.load(),
                    t - started, watched.size, watched.progress->phase.load());
  if (!terminal) {
    write_text(line + "\n");
    return;
  }
  // Spaces cover the tail of a longer earlier line: 37 characters after 40 get three. The width
  // kept is the one without padding.
  const size_t drawn = line.size();
  if (drawn < width) line.append(width - drawn, ' ');
  width = drawn;
  line.insert(line.begin(), '\r');
  write_text(line);
}

// Under the mutex.
void clear_line() {
  if (width == 0) return;
  // The first return goes to the line's start, the spaces blank it, and the last return leaves the
  // cursor at the start again.
  std::string blank(width + 2, ' ');
  blank.front() = blank.back() = '\r';
  write_text(blank);
  width = 0;
}

void watch() {
  for (;;) {
    const timespec tick = {0, 250000000};
    const int sig = sigtimedwait(&signals, nullptr, &tick);
    std::lock_guard<std::mutex> lock(mu);
    // A negative result is usually the tick running out, the moment to draw.
    if (sig < 0) {
      draw();
      continue;
    }
    if (claim == Claim::kFinishing) continue;  // discarded at the exit
    clear_line();
    // The mutex stays held until the process ends, so a command about to call watch_claim waits
    // instead of moving on while its path is removed.
    if (claim == Claim::kPath) fs_remove_tree(claimed);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    // This thread inherited the blocked mask; without unblocking, the raised signal would stay
    // pending and not kill the process.
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal ends the process
  }
}

}  // namespace

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void write_text(const std::string& text) {
  write_all(2, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

std::string printed(const char* pattern, double a, double b) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

std::string progress_line(const char* name, uint64_t records, uint64_t bytes, double seconds,
                          uint64_t size, BuildPhase phase) {
  const double b = static_cast<double>(bytes);
  std::string line = std::string(name) + ": " + std::to_string(records) + " records, " +
                     printed("%.1f MB", b / 1e6);
  switch (phase) {
    case BuildPhase::kInput:
      break;
    case BuildPhase::kTables:
      return line + ", writing the tables";
    case BuildPhase::kSync:
      return line + ", syncing";
    case BuildPhase::kCommit:
      return line + ", committing";
  }
  const double rate = seconds > 0 ? b / seconds : 0;
  line += printed(", %.1f MB/s", rate / 1e6);
  if (size > 0) {
    // With 25 of 100 MB read in 5 s, the rate is 5 MB/s and 75 / 5 gives "15 s left". Input that
    // outgrows its size gets no estimate.
    const double left = static_cast<double>(size) - b;
    line += printed(", %.0f%%", 100 * b / static_cast<double>(size));
    if (rate > 0 && left > 0) line += ", " + duration(left / rate) + " left";
  }
  return line;
}

void watch_start(const WatchProgress& progress) {
  {
    std::lock_guard<std::mutex> lock(mu);
    watched = progress;
    terminal = isatty(2) != 0;
    started = last_drawn = now();
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      sigaddset(&signals, sig);
    }
  }
  // Must precede the thread's creation, because a new thread inherits its creator's mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread(watch).detach();
}

void watch_claim(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu);
  if (!path.empty()) {
    claimed = path;
    claim = Claim::kPath;
  } else if (claim == Claim::kPath) {
    claim = Claim::kFinishing;
  }
}

void watch_progress_end() {
  std::lock_guard<std::mutex> lock(mu);
  clear_line();
  // Only the drawing stops; the thread goes on handling signals.
  ended = true;
}

}  // namespace pindrel::cli
