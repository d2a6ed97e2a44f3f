// One event loop: a thread with its own epoll set, its own io_uring where
// the server uses one, and its own listening sockets (SO_REUSEPORT, so the
// kernel spreads connections over the loops), which reads whole buffers,
// answers every request in them, the GET and MGET keys of a buffer in one
// batched lookup, and writes once per wakeup.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/state.h"

namespace pindrel::serve {

class Loop {
 public:
  // `listeners` and `http_listeners` are bound, listening, non-blocking
  // sockets of this loop's own; the loop closes them.
  Loop(ServerState& state, LoopMetrics& metrics, std::vector<int> listeners,
       std::vector<int> http_listeners);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False, with errno set, when its epoll set or thread cannot be had.
  bool start();
  // Wakes the loop so that it takes the versions current now and lets the
  // old ones go.
  void wake();
  // Asks the loop to stop: it closes its listeners at once, then the
  // connections, each once its answers are written, all of them after
  // `grace`.
  void stop();
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pindrel::serve
