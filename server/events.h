// What the server tells its owner: one event per thing that matters to the
// person who runs it. The server neither prints nor exits; the executable
// turns each event into a log line.
#pragma once

#include <functional>
#include <string>

namespace pindrel::serve {

enum class EventKind {
  kListening,  // an address is bound: "listening on 127.0.0.1:6379"
  kLoaded,     // a database serves a new version
  kRefused,    // a version did not open, or is older than the one served
  kDropped,    // a client was cut off for a limit or a protocol error
  kWarning,    // anything else the operator should know, such as a lowered limit
  kStopping,   // a stop was asked for, and what it waits for
  kCluster,    // cluster mode: a node left or came back, etcd lost or back, a prepare
};

struct Event {
  EventKind kind;
  std::string message;  // one line, without a line feed
};

// Called from any of the server's threads, one call at a time.
using EventSink = std::function<void(const Event&)>;

}  // namespace pindrel::serve
