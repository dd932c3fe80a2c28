#include "platform/filesystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/file_descriptor.h"

namespace velk::platform {
namespace {

Failure<Error> failure(std::string_view what, const std::string& path, int error_number) {
  const ErrorKind kind = error_number == ENOENT || error_number == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io;
  return fail(kind, std::string(what) + " " + path, system_reason(error_number));
}

Status write_to_new_fd(int fd, const std::string& path, std::string_view bytes) {
  FileDescriptor file(fd);
  if (Status written = write_all(file.get(), bytes); !written) {
    return fail(ErrorKind::Io, "cannot write " + path, written.failure().cause());
  }
  if (file.close() != 0) return failure("cannot write", path, errno);
  return {};
}

// A new or renamed entry lasts a power loss only once its folder is on disk too.
void sync_parent_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) ::fsync(directory.get());
}

// The path that a chain of symbolic links ends at (the path itself when it is no link), so
// that a file can be replaced without replacing the user's link to it. The end may not exist.
Result<std::string> final_link_target(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat info{};
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return fail("cannot follow " + current + ": " + system_reason(errno));
    target.resize(static_cast<std::size_t>(length));
    if (!target.starts_with('/')) {
      const auto slash = current.rfind('/');
      if (slash != std::string::npos) target = current.substr(0, slash + 1) + target;
    }
    current = std::move(target);
  }
  return fail("cannot follow " + path + ": " + system_reason(ELOOP));
}

// What stands at a path that is not a regular file, for the message that refuses to replace it.
std::string_view kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "a special file";
}

// The regular file at `target` (none when nothing is there), which a rename may replace. Anything
// else fails: renaming over a device, a FIFO or a socket would put a file in its place. Neither
// a link nor a FIFO is followed or opened.
Result<std::optional<struct stat>> replaceable_file(const std::string& target) {
  struct stat info{};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return failure("cannot replace", target, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(ErrorKind::Invalid, "cannot replace " + target,
                std::string(kind_of_file(info.st_mode)) + ", not a regular file");
  }
  return std::optional(info);
}

}  // namespace

std::string system_reason(int error_number) { return std::strerror(error_number); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "", system_reason(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> home_directory() {
  std::string home;
  if (const char* from_env = std::getenv("HOME"); from_env != nullptr && *from_env != '\0') {
    home = from_env;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0') {
      return fail("could not get home dir");
    }
    home = found->pw_dir;
  }
  if (!is_valid_utf8(home)) return fail("could not get home dir");
  return home;
}

Result<std::string> default_runtime_path() {
  auto home = home_directory();
  if (!home) return home;
  return *home + "/velk";
}

bool is_directory(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

Result<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail("canonicalize path failed: " + system_reason(errno));
  std::string text(resolved.get());
  if (!is_valid_utf8(text)) return fail("canonicalize path failed: not UTF-8");
  return text;
}

Status create_directory(const std::string& path, Access access) {
  const mode_t mode = access == Access::OwnerOnly ? 0700 : 0777;
  if (::mkdir(path.c_str(), mode) != 0) return failure("cannot create directory", path, errno);
  return {};
}

Status create_parent_directories(const std::string& file_path) {
  const auto slash = file_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string parent = file_path.substr(0, slash);
  if (is_directory(parent)) return {};
  if (Status made = create_parent_directories(parent); !made) return made;
  if (::mkdir(parent.c_str(), 0777) != 0 && !(errno == EEXIST && is_directory(parent))) {
    return failure("cannot create directory", parent, errno);
  }
  return {};
}

namespace {

// The rest of an open file, read straight into the result; `info` is the file's fstat. A file
// longer than `max_bytes` is refused before anything is allocated for it.
Result<std::string> read_open_file(const FileDescriptor& file, const struct stat& info, const std::string& path,
                                   std::size_t max_bytes) {
  const auto too_large = [&] {
    return fail(ErrorKind::TooLarge, "cannot read " + path,
                "the file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  const auto size = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
  if (size > max_bytes) return too_large();
  // One byte more than the size says, so that the end is seen without growing; a file that
  // grows while it is read (or reports no size, as /proc does) grows the buffer up to the limit.
  std::string contents;
  std::size_t length = 0;
  contents.resize(static_cast<std::size_t>(size) + 1);
  for (;;) {
    if (length == contents.size()) {
      if (length > max_bytes) return too_large();
      contents.resize(std::min(contents.size() * 2, max_bytes + 1));
    }
    const ssize_t got = ::read(file.get(), contents.data() + length, contents.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return failure("cannot read", path, errno);
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  if (length > max_bytes) return too_large();
  contents.resize(length);
  return contents;
}

}  // namespace

Result<std::string> read_file(const std::string& path, std::size_t max_bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return failure("cannot read", path, errno);
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return failure("cannot read", path, errno);
  return read_open_file(file, info, path, max_bytes);
}

Result<MappedFile> MappedFile::open(const std::string& path, std::size_t max_bytes) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return fail("cannot read " + path + ": " + system_reason(errno));
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail("cannot read " + path + ": " + system_reason(errno));
  if (!S_ISREG(info.st_mode)) return fail("cannot read " + path + ": not a regular file");
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) {
    return fail("cannot read " + path + ": the file is larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (size == 0) return MappedFile(nullptr, 0);
  // Populated at once: one call maps the cached pages instead of a fault for each.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, file.get(), 0);
  if (mapped == MAP_FAILED) return fail("cannot read " + path + ": " + system_reason(errno));
  return MappedFile(static_cast<const char*>(mapped), static_cast<std::size_t>(size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
  // Non-blocking, so that opening a FIFO (which waits for a writer) returns at once; a regular
  // file reads the same either way.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return failure("cannot read", path, errno);
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return failure("cannot read", path, errno);
  if (!S_ISREG(info.st_mode)) return fail(ErrorKind::Invalid, "cannot read " + path, "not a regular file");
  return read_open_file(file, info, path, max_bytes);
}

Status write_file(const std::string& path, std::string_view bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure("cannot write", path, errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failure("cannot write", path, errno);
  return write_to_new_fd(fd, path, bytes);
}

Status create_private_file(const std::string& path, std::string_view bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return fail(system_reason(errno));
  auto undo = [&](int error_number) {
    file.close();
    ::unlink(path.c_str());
    return fail(system_reason(error_number));
  };
  // The umask may have taken more than the group and other bits.
  if (::fchmod(file.get(), 0600) != 0) return undo(errno);
  if (Status written = write_all(file.get(), bytes); !written) {
    file.close();
    ::unlink(path.c_str());
    return written;
  }
  // A crash must not leave an empty file behind.
  if (::fsync(file.get()) != 0) return undo(errno);
  if (file.close() != 0) {
    const int error_number = errno;
    ::unlink(path.c_str());
    return fail(system_reason(error_number));
  }
  sync_parent_directory(path);
  return {};
}

Status secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("no secure random source: " + system_reason(errno));
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::uint64_t>(status.st_size),
                   static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

Status replace_file_durably(const std::string& path, std::string_view bytes) {
  return replace_file_durably(path, std::span(&bytes, 1));
}

Status replace_file_durably(const std::string& path, std::span<const std::string_view> pieces) {
  auto resolved = final_link_target(path);
  if (!resolved) return fail(resolved.failure());
  const std::string& target = *resolved;
  auto existing = replaceable_file(target);
  if (!existing) return fail(existing.failure());
  const std::string temporary = target + ".tmp";
  // The file it replaces keeps its mode; a new one gets the usual 0666 less the umask.
  const bool replaces = existing->has_value();
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return failure("cannot remove", temporary, errno);
  {
    // O_EXCL with O_NOFOLLOW: a file or link that appears there after the removal fails the pass
    // instead of receiving the text.
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               replaces ? 0600 : 0666));
    if (!file.valid()) return failure("cannot write", temporary, errno);
    auto undo = [&](Status failed) {
      file.close();
      ::unlink(temporary.c_str());
      return failed;
    };
    if (replaces && ::fchmod(file.get(), (*existing)->st_mode & 07777) != 0) {
      return undo(failure("cannot write", temporary, errno));
    }
    for (const std::string_view bytes : pieces) {
      if (Status written = write_all(file.get(), bytes); !written) {
        return undo(fail(ErrorKind::Io, "cannot write " + temporary, written.failure().cause()));
      }
    }
    if (::fsync(file.get()) != 0) return undo(failure("cannot flush", temporary, errno));
    if (file.close() != 0) return undo(failure("cannot write", temporary, errno));
  }
  // Looked at again, as close to the rename as can be: the writing took time.
  if (auto still = replaceable_file(target); !still) {
    ::unlink(temporary.c_str());
    return fail(still.failure());
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error_number = errno;
    ::unlink(temporary.c_str());
    return failure("cannot replace", target, error_number);
  }
  sync_parent_directory(target);
  return {};
}

}  // namespace velk::platform
