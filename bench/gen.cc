// pindrel-gen [--tsv | --csv] RECORDS KEYBYTES DATABYTES [DISTINCT]: writes a
// deterministic record stream for pindrel on standard output, or the same
// pairs as tab-separated or comma-separated lines for pindrel-build.
//
// Every record is "+KEYBYTES,DATABYTES:" key "->" data "\n", and one more line
// feed follows the last; with --tsv every line is key "\t" data "\n", with
// --csv key "," data "\n" (no character of either needs quoting or escaping). Keys and data are
// printable, drawn from the 64 characters A-Z a-z 0-9 - _. Record r carries key number r % DISTINCT
// (DISTINCT defaults to RECORDS), and distinct key numbers give distinct keys: the first characters
// of a key spell a bijection of its number. Each record's data is a run of a fixed pool of random
// characters, starting at an offset drawn from a fixed-seed stream, so a repeated key carries new
// data each time. The same arguments always give the same bytes, on any machine.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr unsigned BITS_PER_CHAR = 6;
constexpr uint64_t DATA_SEED = 0x70696e6472656c31;  // fixed: the output must never vary

// Big writes keep the generator well ahead of whatever reads the stream.
constexpr size_t BUFFER_SIZE = size_t{1} << 20;
// Data is copied out of a pool of random characters at a random offset:
// drawing every character afresh took three quarters of the generator's time.
constexpr size_t POOL_SIZE = size_t{1} << 16;  // stays in L2 beside the buffer

[[noreturn]] void quit_usage(const char* why) {
  std::fprintf(stderr,
               "pindrel-gen: %s\n"
               "usage: pindrel-gen [--tsv | --csv] RECORDS KEYBYTES DATABYTES [DISTINCT]\n",
               why);
  std::exit(1);
}

[[noreturn]] void quit_write() {
  std::fprintf(stderr, "pindrel-gen: fatal: unable to write: %s\n", std::strerror(errno));
  std::exit(111);
}

// Parses a decimal count no larger than `max`; false on anything else.
bool parse_count(const char* text, uint64_t max, uint64_t& value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

uint64_t splitmix64_next(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// A bijection on the integers below 2^bits (1 <= bits <= 64): splitmix64's
// finaliser with every step taken modulo 2^bits and the shifts scaled to the
// width. Adding a constant, xor with a right shift and multiplying by an odd
// number are each invertible modulo 2^bits, so distinct inputs stay distinct.
uint64_t mix_bits(uint64_t x, unsigned bits) {
  const uint64_t mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  auto shift = [bits](unsigned s) { return bits * s / 64 > 0 ? bits * s / 64 : 1; };
  x = (x + 0x9e3779b97f4a7c15) & mask;
  x = ((x ^ (x >> shift(30))) * 0xbf58476d1ce4e5b9) & mask;
  x = ((x ^ (x >> shift(27))) * 0x94d049bb133111eb) & mask;
  return x ^ (x >> shift(31));
}

class Writer {
 public:
  Writer() : buf_(BUFFER_SIZE) {}

  void put(const char* p, size_t n) {
    while (n > 0) {
      if (len_ == buf_.size()) flush();
      size_t run = std::min(n, buf_.size() - len_);
      std::memcpy(buf_.data() + len_, p, run);
      len_ += run;
      p += run;
      n -= run;
    }
  }

  void flush() {
    const char* p = buf_.data();
    size_t n = len_;
    while (n > 0) {
      ssize_t put = write(1, p, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        quit_write();
      }
      p += put;
      n -= static_cast<size_t>(put);
    }
    len_ = 0;
  }

 private:
  std::vector<char> buf_;
  size_t len_ = 0;
};

// Writes key number `number` into key[0..size): first the bits of
// mix_bits(number, id_bits), six to a character, low bits first; then, past
// those, characters drawn from a stream seeded by the mixed number.
void make_key(uint64_t number, unsigned id_bits, std::string& key) {
  if (key.empty()) return;
  const uint64_t id = mix_bits(number, id_bits);
  size_t i = 0;
  for (unsigned bit = 0; bit < id_bits && i < key.size(); bit += BITS_PER_CHAR) {
    key[i++] = ALPHABET[(id >> bit) & 63];
  }
  uint64_t state = id;
  while (i < key.size()) {
    uint64_t r = splitmix64_next(state);
    for (int j = 0; j < 8 && i < key.size(); ++j) key[i++] = ALPHABET[(r >> (8 * j)) & 63];
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The separator between key and data, or none for the record syntax.
  char separator = 0;
  if (argc > 1 && (std::strcmp(argv[1], "--tsv") == 0 || std::strcmp(argv[1], "--csv") == 0)) {
    separator = argv[1][2] == 't' ? '\t' : ',';
    --argc;
    ++argv;
  }
  if (argc != 4 && argc != 5) quit_usage("wrong number of arguments");
  uint64_t records, key_bytes, data_bytes;
  if (!parse_count(argv[1], UINT64_MAX, records)) quit_usage("RECORDS must be a decimal count");
  if (!parse_count(argv[2], UINT32_MAX, key_bytes))
    quit_usage("KEYBYTES must be a decimal count below 2^32");
  if (!parse_count(argv[3], UINT32_MAX, data_bytes))
    quit_usage("DATABYTES must be a decimal count below 2^32");
  uint64_t distinct = records;
  if (argc == 5 && (!parse_count(argv[4], UINT64_MAX, distinct) || distinct == 0))
    quit_usage("DISTINCT must be a decimal count above 0");
  if (distinct > records) distinct = records;

  // A key of KEYBYTES characters can tell apart 2^(6 * KEYBYTES) numbers.
  const unsigned id_bits = key_bytes >= 11 ? 64 : static_cast<unsigned>(key_bytes) * BITS_PER_CHAR;
  if (id_bits < 64 && distinct > (uint64_t{1} << id_bits))
    quit_usage("too many distinct keys for KEYBYTES");

  char prefix[32];
  const size_t prefix_size = static_cast<size_t>(std::snprintf(
      prefix, sizeof prefix, "+%llu,%llu:", static_cast<unsigned long long>(key_bytes),
      static_cast<unsigned long long>(data_bytes)));
  std::string key(key_bytes, '\0');
  uint64_t data_state = DATA_SEED;
  std::string pool(POOL_SIZE, '\0');
  for (size_t i = 0; i < POOL_SIZE; i += 8) {
    uint64_t r = splitmix64_next(data_state);
    for (size_t j = 0; j < 8; ++j) pool[i + j] = ALPHABET[(r >> (8 * j)) & 63];
  }
  Writer out;
  for (uint64_t r = 0, number = 0; r < records; ++r) {
    make_key(number, id_bits, key);
    if (++number == distinct) number = 0;
    if (separator == 0) out.put(prefix, prefix_size);
    out.put(key.data(), key.size());
    if (separator == 0) {
      out.put("->", 2);
    } else {
      out.put(&separator, 1);
    }
    size_t at = static_cast<size_t>(splitmix64_next(data_state) % POOL_SIZE);
    for (uint64_t left = data_bytes; left > 0;) {
      size_t run = static_cast<size_t>(std::min<uint64_t>(left, POOL_SIZE - at));
      out.put(pool.data() + at, run);
      left -= run;
      at = 0;
    }
    out.put("\n", 1);
  }
  if (separator == 0) out.put("\n", 1);
  out.flush();
  return 0;
}
