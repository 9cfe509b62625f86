#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sigproxy::keytool {

// Where the key tool reads a transparency log: a directory in the tiled layout, or the http://
// prefix it is served under (the operators' listener's /log, or any static file server). https is
// not spoken: a log's files are signed or hashed into what is signed, so a mirror is read as safely
// over plain HTTP, and a TLS terminator in front serves a verifier that needs the transport
// hidden.
class LogSource {
 public:
  // A directory, or http://host[:port][/prefix].
  static std::expected<LogSource, std::string> open(std::string_view where);

  // The file at `path` under the log ("checkpoint", "tile/0/000"); nullopt when the log has no
  // such file (no file, or 404); the text says what failed otherwise.
  std::expected<std::optional<std::string>, std::string> read(std::string_view path) const;

  bool remote() const { return !host_.empty(); }
  // "<where>/<path>", for messages.
  std::string name(std::string_view path) const;

 private:
  std::string directory_;
  std::string host_;
  std::string port_;
  std::string prefix_;  // the URL's path, without a trailing '/'
};

// A blocking HTTP/1.1 GET of `target` from host:port, at most `maxBody` bytes of body; the status
// and the body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
std::expected<HttpAnswer, std::string> httpGet(const std::string& host, const std::string& port,
                                               const std::string& target, std::size_t maxBody);

}  // namespace sigproxy::keytool
