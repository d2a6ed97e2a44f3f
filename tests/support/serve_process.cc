/*
 * Runs a server as a child process and talks to it over loopback TCP. The two sides share no
 * channel but the server's log file: the ServeProcess constructor polls it for the lines that name
 * the ports, and wait_for_log polls it for later events. RawClient gathers received bytes in
 * buffered_ through fill(), and its reading calls take what they need from the front, leaving the
 * surplus for the next call. Each of them sets one deadline at its start, which bounds the whole
 * call however many reads it takes.
 */
#include "support/serve_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process.h"

namespace pindrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// The port in the first "PREFIX127.0.0.1:PORT" line of `log`, or -1.
int port_after(const std::string& log, const std::string& prefix) {
  const std::string needle = prefix + "127.0.0.1:";
  const size_t at = log.find(needle);
  if (at == std::string::npos) return -1;
  // atoi stops at the first byte that is not a digit, so the rest of the log after the port does
  // no harm.
  return std::atoi(log.c_str() + at + needle.size());
}

}  // namespace

ServeProcess::ServeProcess(const std::string& server, const std::vector<std::string>& args,
                           const std::string& log_path, bool wait_serving)
    : log_path_(log_path) {
  std::vector<std::string> argv = {server, "--bind", "127.0.0.1", "--port", "0"};
  if (const char* extra = std::getenv("PINDREL_TEST_SERVE_ARGS")) {
    std::string word;
    // The loop also visits the terminating NUL, so that the last word is pushed before the break.
    // Runs of spaces give no empty words.
    for (const char* p = extra;; ++p) {
      if (*p == ' ' || *p == '\0') {
        if (!word.empty()) argv.push_back(word);
        word.clear();
        if (*p == '\0') break;
      } else {
        word += *p;
      }
    }
  }
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ == 0) {
    // The descriptors opened here close at execv, while their dup2 copies do not carry the flag,
    // so the server keeps just 0, 1 and 2 of them.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    dup2(log, 2);
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  // The HTTP port's line follows the Redis port's: wait for both when asked.
  const bool want_http = std::find(args.begin(), args.end(), "--http-port") != args.end();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string text = log();
    // The two prefixes cannot match each other's line, since "HTTP" stands between the program's
    // name and "listening".
    port_ = port_after(text, "pindrel-serve: listening on ");
    http_port_ = port_after(text, "pindrel-serve: HTTP listening on ");
    if (port_ > 0 && (!want_http || http_port_ > 0)) break;
    // The child has ended and is now reaped. Its number may be given to another process, so pid_
    // is cleared to keep stop() and the destructor from signalling it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (wait_serving && port_ > 0) wait_for_log(": serving ");
}

ServeProcess::~ServeProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait ends soon; it reaps the child, which would otherwise
    // stay a zombie.
    waitpid(pid_, nullptr, 0);
  }
}

std::string ServeProcess::log() const {
  // The child creates the log after the fork, so an early poll may find no file; that reads as an
  // empty log.
  return file_exists(log_path_) ? read_file(log_path_) : std::string();
}

bool ServeProcess::wait_for_log(const std::string& needle, std::chrono::milliseconds limit,
                                size_t times) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string text = log();
    size_t n = 0;
    // Stepping by one byte counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    if (n >= times) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int ServeProcess::stop(int sig) {
  // Also the answer to a second stop() after the first one reaped the child.
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // pid_ is kept, so the destructor still kills a server that ignored the signal.
  return -1;
}

RawClient::RawClient(int port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The window scale is settled in the TCP handshake, so the buffer size has to be set before
  // connect.
  if (receive_buffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::send(const std::string& bytes) {
  return fd_ >= 0 && write_fully(fd_, bytes.data(), bytes.size());
}

// Does at most one recv. False means time ran out or the stream is over; eof_ tells the two apart,
// and a receive error counts as the end too.
bool RawClient::fill(Clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A negative timeout would make poll wait without limit. The cast rounds down, so less than a
  // millisecond left counts as none.
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffered_.append(buf, static_cast<size_t>(n));
  return true;
}

std::string RawClient::reply(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The length of one whole reply at buffered_[at], or 0 while it is not all there.
  std::function<size_t(size_t)> whole = [&](size_t at) -> size_t {
    const size_t cr = buffered_.find("\r\n", at);
    if (cr == std::string::npos) return 0;
    const char kind = buffered_[at];
    const long long n = std::atoll(buffered_.c_str() + at + 1);
    size_t end = cr + 2;
    // A length-prefixed body: in "$3\r\nabc\r\n" the header ends at 4, and 3 bytes plus a closing
    // CRLF make 9.
    if (kind == '$' || kind == '=' || kind == '!') {
      // A null such as "$-1\r\n" has no body, so its 5 bytes are the whole reply.
      if (n < 0) return end - at;
      end += static_cast<size_t>(n) + 2;
      return end <= buffered_.size() ? end - at : 0;
    }
    if (kind == '*' || kind == '~' || kind == '%' || kind == '>' || kind == '|') {
      // Maps and attributes count pairs, so "%1" is followed by two items.
      const long long items = kind == '%' || kind == '|' ? 2 * n : n;
      for (long long i = 0; i < items; ++i) {
        const size_t len = end < buffered_.size() ? whole(end) : 0;
        if (len == 0) return 0;
        end += len;
      }
      return end - at;
    }
    return end - at;
  };
  for (;;) {
    if (!buffered_.empty()) {
      if (const size_t len = whole(0); len > 0) {
        std::string r = buffered_.substr(0, len);
        buffered_.erase(0, len);
        return r;
      }
    }
    // Bytes of an incomplete reply stay in buffered_ for a later call.
    if (!fill(deadline)) return std::string();
  }
}

std::string RawClient::until_closed(bool* closed, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  *closed = eof_;
  std::string all;
  all.swap(buffered_);
  return all;
}

std::string RawClient::read_bytes(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (buffered_.size() < n && fill(deadline)) {
  }
  // substr stops at the end of the buffer, so after a timeout this returns what there is.
  std::string got = buffered_.substr(0, n);
  buffered_.erase(0, got.size());
  return got;
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send RST in place of the usual
  // FIN.
  const linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd_);
  fd_ = -1;
}

// Lengths count bytes, so arguments may hold CRLF. {"GET", "k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::string resp_command(const std::vector<std::string>& args) {
  std::string out = "*";
  out.append(std::to_string(args.size())).append("\r\n");
  for (const std::string& a : args)
    out.append("$").append(std::to_string(a.size())).append("\r\n").append(a).append("\r\n");
  return out;
}

int http_get(int port, const std::string& target, std::string* body) {
  RawClient c(port);
  if (!c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return -1;
  bool closed = false;
  const std::string all = c.until_closed(&closed);
  const size_t head_end = all.find("\r\n\r\n");
  // "HTTP/1.1 200" is 12 bytes long with the status at offset 9. A shorter or headless answer
  // gives -1 and leaves *body alone.
  if (all.size() < 12 || head_end == std::string::npos) return -1;
  *body = all.substr(head_end + 4);
  return std::atoi(all.c_str() + 9);
}

}  // namespace pindrel::test
