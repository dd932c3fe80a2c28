#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velk::platform {

// The current user's home directory ($HOME, else the password database); it must be UTF-8.
[[nodiscard]] Result<std::string> home_directory();

// The user's home directory followed by "/velk".
[[nodiscard]] Result<std::string> default_runtime_path();

// True when the path exists and is a directory, symbolic links followed.
[[nodiscard]] bool is_directory(const std::string& path);
// True when the path exists and is a regular file, symbolic links followed.
[[nodiscard]] bool is_regular_file(const std::string& path);
// True when anything at all (a dangling link included) is at the path.
[[nodiscard]] bool path_exists(const std::string& path);

// Absolute path with every link, "." and ".." resolved; the path must exist and be UTF-8.
[[nodiscard]] Result<std::string> canonical_path(const std::string& path);

enum class Access { Everyone, OwnerOnly };

// Creates one directory whose parent exists; the error names the directory and the reason.
[[nodiscard]] Status create_directory(const std::string& path, Access access = Access::Everyone);

// Creates the parent directories of a file path that are missing.
[[nodiscard]] Status create_parent_directories(const std::string& file_path);

// Above this a file is refused unless the caller names a limit of its own.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{64} << 20;

// Reads straight into the result (no intermediate buffer), so a caller can wipe a secret it read.
// A file longer than `max_bytes` is refused before anything is allocated for it.
[[nodiscard]] Result<std::string> read_file(const std::string& path, std::size_t max_bytes = kDefaultReadLimit);

// The same for a path that must be a regular file (links followed): anything else (a FIFO, a
// device, a folder) fails at once, without waiting on it.
[[nodiscard]] Result<std::string> read_regular_file(const std::string& path,
                                                    std::size_t max_bytes = kDefaultReadLimit);

// A whole regular file mapped read-only, its text valid while the value lives: a large file
// read once is neither copied nor given zeroed memory first. A file longer than `max_bytes` is
// refused before it is mapped. Truncating the file while it is mapped is not survived, so only
// files that this program replaces by renaming are mapped.
class MappedFile {
 public:
  [[nodiscard]] static Result<MappedFile> open(const std::string& path, std::size_t max_bytes);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  [[nodiscard]] std::string_view text() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Puts a new file holding the bytes at the path. Whatever file or link was there is removed
// first, so a link (or a second hard link) there never carries the bytes into another file.
[[nodiscard]] Status write_file(const std::string& path, std::string_view bytes);

// Creates a new file (failing when anything is at the path) readable by the owner only, and
// flushes it to disk. On any failure no file is left behind. The error is the system's reason.
[[nodiscard]] Status create_private_file(const std::string& path, std::string_view bytes);

// Fills the bytes from the system's cryptographically secure random source.
[[nodiscard]] Status secure_random_bytes(std::span<std::uint8_t> out);

// Replaces the file at `path` so that a crash leaves either the old or the new contents:
// writes "<file>.tmp" beside it, flushes it to disk, renames it over the file, flushes the folder.
// When `path` is a symbolic link, the file is the link's final target and the link stays. The
// temporary file is always a new one (a stale file or link of that name is removed first) and
// takes the mode of the file it replaces. A target that exists and is not a regular file (a
// folder, a device, a FIFO, a socket) fails before anything is written, and stays as it is.
[[nodiscard]] Status replace_file_durably(const std::string& path, std::string_view bytes);
// The same with the text given in pieces, written one after the other.
[[nodiscard]] Status replace_file_durably(const std::string& path, std::span<const std::string_view> pieces);

// What tells one version of a file from another without reading it: a replace gives a new inode,
// an edit in place a new size or modification time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); none when there is no file there.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::string& path);

// The text of errno.
[[nodiscard]] std::string system_reason(int error_number);

// Writes all of `bytes` to an open descriptor, again after interruptions.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

}  // namespace velk::platform
