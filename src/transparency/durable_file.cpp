/*
 * Creates, replaces and reads files by paths relative to an open directory descriptor, turning
 * errno values into text. New bytes go to a temporary name and are renamed into place, so a reader
 * of the final name finds the old content or the new, not a mixture. A caller of writeSynced still
 * owes the folder sync that writeDurably adds. The temporary name depends on the path alone, so a
 * path takes one writer at a time.
 */
#include "transparency/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error_text.hpp"

namespace sigproxy::transparency {

namespace {

// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Makes `folder` and the folders above it that are missing, syncing the parent of each one made.
std::expected<void, std::string> makeFolders(int directory, const std::string& folder) {
  // The recursion climbs until it meets "." or a folder that is there, then makes folders on the
  // way back down. With only "tile" present, "tile/0/x001" makes "tile/0" and syncs "tile", then
  // makes "tile/0/x001" and syncs "tile/0".
  if (folder == ".") return {};
  struct stat status = {};
  if (::fstatat(directory, folder.c_str(), &status, 0) == 0) return {};
  if (auto made = makeFolders(directory, parentOf(folder)); !made) return made;
  // EEXIST means the folder appeared after the check above; the parent is synced all the same.
  if (::mkdirat(directory, folder.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(fileFailure("make folder", folder, errno));
  return syncFolder(directory, parentOf(folder));
}

}  // namespace

std::string parentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // "tile/0/000" gives "tile/0"; "checkpoint" gives ".", which openat resolves to the directory
  // itself.
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

std::expected<void, std::string> syncFolder(int directory, const std::string& folder) {
  const Descriptor fd(::openat(directory, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(fileFailure("open", folder, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(fileFailure("sync", folder, errno));
  return {};
}

std::string fileFailure(std::string_view step, std::string_view path, int error) {
  return std::string(step) + " " + std::string(path) + ": " + platform::systemErrorText(error);
}

std::expected<void, std::string> writeDurably(int directory, std::string_view path,
                                              std::span<const std::uint8_t> bytes) {
  if (auto written = writeSynced(directory, path, bytes); !written) return written;
  return syncFolder(directory, parentOf(path));
}

std::expected<void, std::string> writeSynced(int directory, std::string_view path,
                                             std::span<const std::uint8_t> bytes) {
  const std::string name(path);
  const std::string folder = parentOf(path);
  if (auto made = makeFolders(directory, folder); !made) return made;
  // In the same folder as the target, so the rename stays within one file system; O_TRUNC below
  // clears what an interrupted write left.
  const std::string temporary = name + ".tmp";
  {
    const Descriptor fd(
        ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected(fileFailure("create", temporary, errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
      const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes sets no errno, so ENOSPC is reported for it.
        const int error = n < 0 ? errno : ENOSPC;
        ::unlinkat(directory, temporary.c_str(), 0);
        return std::unexpected(fileFailure("write", temporary, error));
      }
      written += static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on a file
    // without its content.
    if (::fdatasync(fd.get()) != 0) {
      // Saved first, because unlinkat may overwrite errno.
      const int error = errno;
      ::unlinkat(directory, temporary.c_str(), 0);
      return std::unexpected(fileFailure("sync", temporary, error));
    }
  }
  if (::renameat(directory, temporary.c_str(), directory, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(directory, temporary.c_str(), 0);
    return std::unexpected(fileFailure("rename", temporary, error));
  }
  return {};
}

std::expected<std::optional<std::vector<std::uint8_t>>, std::string> readWholeFile(
    int directory, std::string_view path) {
  const std::string name(path);
  const Descriptor fd(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // Only ENOENT counts as absence, which includes a missing folder on the way. With O_NOFOLLOW a
    // symbolic link as the last part of the path is an error. An empty file gives an empty vector,
    // not nothing.
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return std::unexpected(fileFailure("open", name, errno));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileFailure("read", name, errno));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

bool fileExists(int directory, std::string_view path) {
  struct stat status = {};
  return ::fstatat(directory, std::string(path).c_str(), &status, 0) == 0;
}

}  // namespace sigproxy::transparency
