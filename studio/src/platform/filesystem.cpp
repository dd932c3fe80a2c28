#include "platform/filesystem.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/text.h"
#include "platform/file_descriptor.h"

namespace velk::platform {
namespace {

Status failure(std::string_view what, const std::string& path, int error_number) {
  return fail(std::string(what) + " " + path + ": " + system_reason(error_number));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_reason(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status write_to_new_fd(int fd, const std::string& path, std::string_view bytes) {
  FileDescriptor file(fd);
  if (Status written = write_all(file.get(), bytes); !written) {
    return fail("cannot write " + path + ": " + written.error());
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

}  // namespace

std::string system_reason(int error_number) { return std::strerror(error_number); }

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

// The rest of an open file, read straight into the result; `info` is the file's fstat.
Result<std::string> read_open_file(const FileDescriptor& file, const struct stat& info, const std::string& path) {
  std::string contents;
  std::size_t length = 0;
  contents.resize(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1);
  for (;;) {
    if (length == contents.size()) contents.resize(contents.size() * 2);
    const ssize_t got = ::read(file.get(), contents.data() + length, contents.size() - length);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + path + ": " + system_reason(errno));
    }
    if (got == 0) break;
    length += static_cast<std::size_t>(got);
  }
  contents.resize(length);
  return contents;
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail("cannot read " + path + ": " + system_reason(errno));
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail("cannot read " + path + ": " + system_reason(errno));
  return read_open_file(file, info, path);
}

Result<std::string> read_regular_file(const std::string& path) {
  // Non-blocking, so that opening a FIFO (which waits for a writer) returns at once; a regular
  // file reads the same either way.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return fail("cannot read " + path + ": " + system_reason(errno));
  struct stat info{};
  if (::fstat(file.get(), &info) != 0) return fail("cannot read " + path + ": " + system_reason(errno));
  if (!S_ISREG(info.st_mode)) return fail("cannot read " + path + ": not a regular file");
  return read_open_file(file, info, path);
}

Status write_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure("cannot write", path, errno);
  return write_to_new_fd(fd, path, bytes);
}

Status create_private_file(const std::string& path, std::string_view bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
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

Status replace_file_durably(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  {
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) return failure("cannot write", temporary, errno);
    if (Status written = write_all(file.get(), bytes); !written) {
      return fail("cannot write " + temporary + ": " + written.error());
    }
    if (::fsync(file.get()) != 0) return failure("cannot flush", temporary, errno);
    if (file.close() != 0) return failure("cannot write", temporary, errno);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failure("cannot replace", path, errno);
  sync_parent_directory(path);
  return {};
}

}  // namespace velk::platform
