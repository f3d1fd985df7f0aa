/*
 * Produces the identifiers of this device and the small text encodings used with them. The machine
 * id comes from a chain of sources: host files, then external commands, then a UUID kept on disk
 * that is created on first use. The device UUID has its own file in that same directory and shares
 * the helpers that create the directory and write a new UUID. Nothing is cached in memory, so an
 * id kept on disk lasts exactly as long as its file. The checksum and Base64 functions touch no
 * files.
 */
#include "config/identity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/command_runner.h"
#include "json/json.h"
#include "log/log.h"
#include "util/host_paths.h"

namespace orvel::config {
namespace {

// Whitespace inside the text stays. For " ab\n", b is 1 and e is 2, so two characters are kept; a
// text of whitespace alone gives "".
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) {
    return "";
  }
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// An empty file is a success with "", so callers that need content must test for it themselves.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Any stat failure counts as absent, including a dangling symbolic link or a parent directory that
// may not be searched.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A directory that already exists is no error. The mode is set separately because the one given at
// creation is reduced by the umask.
Error ensureEtcDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Error(fmt::format("failed to create directory: mkdir {}: {}", dir, ec.message()));
  }
  ::chmod(dir.c_str(), 0755);
  return {};
}

// Creates path with a fresh UUID; the text is returned.
Result<std::string> writeNewUUID(const std::string& path) {
  // O_TRUNC drops earlier content, so after a successful write the file holds the 36 UUID
  // characters and no newline.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Error(fmt::format("failed to create file: open {}: {}", path, std::strerror(errno)));
  }
  auto id = NewUUID();
  bool ok = ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
  // Saved at once because close may overwrite errno before the message is built.
  int e = errno;
  ::close(fd);
  if (!ok) {
    return Error(fmt::format("failed to write UUID to file: write {}: {}", path, std::strerror(e)));
  }
  return id;
}

// Lines are joined with newlines before trimming, so a command that prints nothing succeeds with
// "". Callers therefore check both ok() and emptiness.
Result<std::string> runTrimmed(const std::vector<std::string>& argv) {
  host::CommandSpec spec;
  spec.argv = argv;
  auto r = host::DefaultRunner()->Run(spec);
  if (r.error) {
    return r.error;
  }
  std::string out;
  for (const auto& l : r.stdoutLines) {
    out += l + "\n";
  }
  return trimSpace(out);
}

// Sources are tried in a fixed order and the first usable one wins. Failures of the files are
// collected, so that the final error names each file that was tried.
Result<std::string> getLinuxMachineID() {
  auto paths = HostPaths::Default();
  std::vector<std::string> failures;
  for (const auto& f : paths.machineIdFiles) {
    auto content = readFile(paths.At(f));
    if (content.ok() && !content.value().empty()) {
      return trimSpace(content.value());
    }
    // A file that was read but held nothing has no error to quote, so "<nil>" is recorded for it.
    failures.push_back(fmt::format("{}: {}", f, content.ok() ? "<nil>" : content.error().message()));
  }
  // Here the path is passed literally to another process, while the loop above maps each name
  // through At.
  if (auto out = runTrimmed({"cat", "/etc/machine-id"}); out.ok() && !out.value().empty()) {
    return out.value();
  }
  // The outcome of this step is ignored; the output of the next command decides.
  runTrimmed({"dbus-uuidgen", "--ensure"});
  if (auto out = runTrimmed({"dbus-uuidgen"}); out.ok() && !out.value().empty()) {
    return out.value();
  }
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) {
    joined += (i > 0 ? "; " : "") + failures[i];
  }
  return Error("无法获取 Linux machine-id: " + joined);
}

// The first call creates the file and returns the new UUID. Later calls read the same text back,
// which keeps the fallback id stable across restarts.
Result<std::string> getFallbackMachineID() {
  auto paths = HostPaths::Default();
  auto dir = paths.At(paths.etcOrvel);
  if (auto err = ensureEtcDir(dir)) {
    return err;
  }
  auto file = dir + "/machine-id.txt";
  if (!exists(file)) {
    return writeNewUUID(file);
  }
  auto content = readFile(file);
  if (!content.ok()) {
    return Error("failed to read file: " + content.error().message());
  }
  return trimSpace(content.value());
}

}  // namespace

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The CSPRNG failing is not something to paper over.
    LOG_PANIC("RAND_bytes failed");
  }
  // The high half of byte 6 becomes the version digit 4 while the random low half stays: 0xab
  // turns into 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the variant mark, so this group starts with 8, 9, a or b:
  // 0x12 turns into 0x92.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

// When both ways fail the caller gets the fallback's error; the primary one appears only in the
// log.
Result<std::string> GetMachineID() {
  auto id = getLinuxMachineID();
  if (id.ok() && !id.value().empty()) {
    return id;
  }
  LOG_WARN("Failed to get machine ID with primary method: {}, using fallback", id.error().message());
  return getFallbackMachineID();
}

// Even right after creating the file, the id is read back from it, so the first call and later
// calls take the same path.
Result<std::string> GetUUID() {
  auto paths = HostPaths::Default();
  auto dir = paths.At(paths.etcOrvel);
  auto file = dir + "/uuid.txt";
  if (!exists(file)) {
    Error err = ensureEtcDir(dir);
    if (!err) {
      auto written = writeNewUUID(file);
      err = written.error();
    }
    if (err) {
      return Error("failed to generate and write UUID: " + err.message());
    }
    std::printf("UUID written to %s\n", file.c_str());
    std::fflush(stdout);
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error(fmt::format("failed to open file: open {}: {}", file, std::strerror(errno)));
  }
  // 36 is the length of the 8-4-4-4-12 form. Anything after it, such as a newline added by an
  // editor, is ignored.
  char buf[36];
  ssize_t n = ::read(fd, buf, sizeof buf);
  int e = errno;
  ::close(fd);
  if (n < 0) {
    return Error(fmt::format("failed to read UUID from file: read {}: {}", file, std::strerror(e)));
  }
  // An empty file is an error here, so no caller receives "" as a device id.
  if (n == 0) {
    return Error("failed to read UUID from file: EOF");
  }
  return std::string(buf, static_cast<size_t>(n));
}

std::string MD5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Two digits per byte keep leading zeros: 0x0a gives "0a", and 16 bytes always give 32
    // characters.
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

Result<std::string> GetConfMd5(const std::string& jsonText) {
  if (jsonText.empty()) {
    return std::string();
  }
  auto doc = json::ParseGeneric(jsonText);
  if (!doc || !doc->is_object()) {
    return Error("invalid configuration JSON");
  }
  // nlohmann objects iterate in byte order of their names, which is the order wanted.
  std::string text;
  // Only the values are joined, without names or separators, and strings go in without quotes.
  // Both {"b":"y","a":"x"} and {"a":"x","b":"y"} therefore hash the text "xy".
  for (const auto& [name, value] : doc->items()) {
    text += value.is_string() ? value.get<std::string>() : json::GoMarshal(value);
  }
  return MD5(text);
}

namespace {
constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // This is four thirds of the input rounded up, the exact unpadded length: 1 byte needs 2
  // characters, 4 bytes need 6.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise become negative
  // and spoil the bits of its neighbours.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
    out += kB64Alphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with no "=" added. "M" is 0x4d,
  // which splits into 19 and 16 and becomes "TQ".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kB64Alphabet[(v >> 18) & 63];
    out += kB64Alphabet[(v >> 12) & 63];
    out += kB64Alphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    // strchr also finds the terminating zero of the alphabet, so a zero byte in the input has to
    // be excluded separately.
    const char* p = std::strchr(kB64Alphabet, c);
    return (c != '\0' && p != nullptr) ? static_cast<int>(p - kB64Alphabet) : -1;
  };
  // A single leftover character carries 6 bits, too few for a byte, so no valid text has this
  // length.
  if (text.size() % 4 == 1) {
    return Error(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  }
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = value(text[i]);
    if (v < 0) {
      return Error(fmt::format("illegal base64 data at input byte {}", i));
    }
    // Old bits may run off the top of acc harmlessly, as only the lowest ones are read. For "TQ",
    // 19 * 64 + 16 is 1232 with 12 bits held; shifting by 4 gives 77, which is "M", and the
    // remaining 4 bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace orvel::config
