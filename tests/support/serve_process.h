// Test support for pindrel-serve: the server run as a child process on
// 127.0.0.1 with a port of its own choosing (read back from its log), and
// a client that speaks raw bytes to it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pindrel::test {

class ServeProcess {
 public:
  // Starts `server` with --bind 127.0.0.1 --port 0, the words of
  // $PINDREL_TEST_SERVE_ARGS (how ctest runs the suite again with --io=epoll)
  // and `args`, its standard error in `log_path`; waits (10 s at most) for it
  // to listen, and when `wait_serving`, for a first database to serve a
  // version.
  ServeProcess(const std::string& server, const std::vector<std::string>& args,
               const std::string& log_path, bool wait_serving = true);
  ~ServeProcess();  // SIGKILL, if it still runs
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  int http_port() const { return http_port_; }
  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits until the log holds `needle` `times` times; false after `limit`.
  bool wait_for_log(const std::string& needle,
                    std::chrono::milliseconds limit = std::chrono::seconds(10),
                    size_t times = 1) const;
  // Sends `sig` and waits (20 s at most) for the exit: its status, or 128 +
  // the signal that ended it; -1 when it did not end.
  int stop(int sig);

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  int port_ = -1;
  int http_port_ = -1;
};

// One connection to 127.0.0.1:port, every call bounded in time.
class RawClient {
 public:
  // `receive_buffer` > 0 sets SO_RCVBUF before connecting: a small window
  // makes a client that does not read hold the server's answers.
  explicit RawClient(int port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& bytes);
  // One whole RESP reply (any nesting), as its bytes; empty after `limit`
  // or at the end of the stream.
  std::string reply(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Bytes until the peer closes; `closed` says whether it did within `limit`.
  std::string until_closed(bool* closed,
                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Up to `n` bytes, waiting at most `limit` for them all.
  std::string read_bytes(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Closes with a reset (SO_LINGER 0), as a client that dies does.
  void reset();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffered_;
  bool eof_ = false;
};

// The request in RESP's multibulk form.
std::string resp_command(const std::vector<std::string>& args);

// An HTTP GET of `target` from 127.0.0.1:port with Connection: close: the
// status code, and the body in *body.
int http_get(int port, const std::string& target, std::string* body);

}  // namespace pindrel::test
