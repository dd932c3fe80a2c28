#include "web/static_files.h"

#include "base/hex.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "base/result.h"
#include "web/media_types.h"

namespace velk::web {
namespace {

using namespace std::literals;

constexpr auto kAllow = "GET, HEAD"sv;
constexpr auto kMethodNotAllowed = "Only GET and HEAD are allowed here.\n"sv;
constexpr auto kPlainText = "text/plain; charset=utf-8"sv;

constexpr std::array<std::string_view, 7> kDayNames{"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array<std::string_view, 7> kLongDayNames{"Sunday"sv,   "Monday"sv, "Tuesday"sv, "Wednesday"sv,
                                                        "Thursday"sv, "Friday"sv, "Saturday"sv};
constexpr std::array<std::string_view, 12> kMonthNames{"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                                       "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};

// Inside this file an error is the HTTP status that answers it.
template <class T>
using OrStatus = Result<T, unsigned>;

Failure<unsigned> refuse(unsigned status) { return {status}; }

using platform::FileDescriptor;

[[nodiscard]] std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The path's segments, percent-decoded, each followed by '\0' so openat can take it as it stands.
// Paths match exactly: an empty segment (a doubled or trailing "/") names no file. A segment that
// could step out of the folder or hide a separator is refused before anything touches the disk.
[[nodiscard]] OrStatus<std::string> decode_segments(std::string_view rest) {
  if (!rest.empty() && rest.front() != '/') return refuse(404);
  std::string out;
  out.reserve(rest.size() + 1);
  std::size_t i = 0;
  while (i < rest.size()) {
    ++i;  // the "/" before the segment
    if (i == rest.size() || rest[i] == '/') return refuse(404);
    const std::size_t start = out.size();
    while (i < rest.size() && rest[i] != '/') {
      char c = rest[i];
      if (c == '%') {
        if (i + 2 >= rest.size()) return refuse(400);
        const int high = hex_value(rest[i + 1]);
        const int low = hex_value(rest[i + 2]);
        if (high < 0 || low < 0) return refuse(400);
        c = static_cast<char>(high * 16 + low);
        if (c == '/') return refuse(400);
        i += 3;
      } else {
        ++i;
      }
      if (c == '\0') return refuse(400);
      out.push_back(c);
    }
    if (out[start] == '.') return refuse(400);
    out.push_back('\0');
  }
  return out;
}

[[nodiscard]] unsigned status_for_open_error(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    case EACCES:
    case EPERM:
    case ELOOP:  // a symbolic link, which is never followed
    case EXDEV:  // a step out of the folder
      return 403;
    default:
      return 500;
  }
}

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether the kernel has openat2; a kernel before 5.6 or a system call filter may refuse it.
std::atomic<bool> one_step_open_works{true};

// The decoded segments as a path below `folder`, or relative when `folder` is empty.
[[nodiscard]] std::string path_of(std::string_view folder, std::string_view segments) {
  std::string path;
  path.reserve(folder.size() + segments.size());
  if (!folder.empty()) path.append(folder).push_back('/');
  const auto start = static_cast<std::ptrdiff_t>(path.size());
  path.append(segments.substr(0, segments.size() - 1));
  std::replace(path.begin() + start, path.end(), '\0', '/');
  return path;
}

// The file in one system call, every link on the way refused; none where the kernel cannot, and
// the caller's slower way then answers. `beneath` also keeps the walk beneath `dir`. Without it a
// link met is left to the caller too: it may stand in the folder's own path, which is followed.
[[nodiscard]] std::optional<OrStatus<FileDescriptor>> open_in_one_step(int dir, const std::string& path,
                                                                     bool beneath) {
  if (!one_step_open_works.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = kFileFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  const long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  if (fd >= 0) return OrStatus<FileDescriptor>(FileDescriptor(static_cast<int>(fd)));
  switch (errno) {
    case ELOOP:
      if (!beneath) return std::nullopt;
      [[fallthrough]];
    case ENOENT:
    case ENOTDIR:
    case EXDEV:
    case EACCES:
      return OrStatus<FileDescriptor>(refuse(status_for_open_error(errno)));
    case ENOSYS:
    case EPERM:
      one_step_open_works.store(false, std::memory_order_relaxed);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Whether `root` is an absolute path with no link, "." or ".." on the way, asked once per thread
// for the root it serves. Only then may its path stand in for an open descriptor of the folder:
// decoded segments hold no "." or "..", so a walk from it with every link refused opens what a
// walk beneath the folder opens.
[[nodiscard]] bool names_folder_directly(const std::string& root) {
  thread_local std::string asked;
  thread_local bool direct = false;
  if (asked != root) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
    direct = real != nullptr && root == real.get();
    asked = root;
  }
  return direct;
}

// Opens the file without following any link, so nothing outside `root` can be reached whatever
// links the tree holds: in one step where the kernel can, else one component at a time.
[[nodiscard]] OrStatus<FileDescriptor> open_beneath(const std::string& root, std::string_view segments) {
  // From the folder's own path where it names the folder directly, saving the folder's open.
  if (names_folder_directly(root)) {
    if (auto opened = open_in_one_step(AT_FDCWD, path_of(root, segments), false)) return std::move(*opened);
  }
  FileDescriptor dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return refuse(status_for_open_error(errno));
  if (auto opened = open_in_one_step(dir.get(), path_of({}, segments), true)) return std::move(*opened);
  for (;;) {
    const char* name = segments.data();
    segments.remove_prefix(segments.find('\0') + 1);
    if (segments.empty()) {
      // O_NONBLOCK keeps a FIFO in the tree from stalling the worker; fstat then refuses it.
      FileDescriptor file(::openat(dir.get(), name, kFileFlags));
      if (file.get() < 0) return refuse(status_for_open_error(errno));
      return file;
    }
    FileDescriptor next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      const int error_number = errno;
      // A link where a folder is expected reports ENOTDIR; answer it as the refused link it is.
      struct stat link {};
      if (error_number == ENOTDIR && ::fstatat(dir.get(), name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        return refuse(403);
      }
      return refuse(status_for_open_error(error_number));
    }
    dir = std::move(next);
  }
}

struct Validators {
  std::string etag;           // strong, quoted
  std::string last_modified;  // IMF-fixdate
  std::int64_t modified = 0;  // seconds, as precise as Last-Modified
};

void append_hex(std::string& out, std::uint64_t value) {
  std::array<char, 16> digits{};
  const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
  out.append(digits.data(), result.ptr);
}

// Size, modification time in nanoseconds and inode: an edit, a touch or a replacement changes it.
[[nodiscard]] std::string make_etag(const struct stat& info) {
  const auto nanoseconds = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                           static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
  std::string etag;
  etag.reserve(2 + 3 * 16 + 2);
  etag += '"';
  append_hex(etag, static_cast<std::uint64_t>(info.st_size));
  etag += '-';
  append_hex(etag, nanoseconds);
  etag += '-';
  append_hex(etag, static_cast<std::uint64_t>(info.st_ino));
  etag += '"';
  return etag;
}

enum class Comparison { Weak, Strong };

// Whether an entity-tag list ("*", or quoted tags separated by commas) names `etag`.
[[nodiscard]] bool list_names_etag(std::string_view list, std::string_view etag, Comparison how) {
  std::size_t i = 0;
  while (i < list.size()) {
    const char c = list[i];
    if (c == ' ' || c == '\t' || c == ',') {
      ++i;
      continue;
    }
    if (c == '*') return true;
    bool weak = false;
    if (list.substr(i, 2) == "W/"sv) {
      weak = true;
      i += 2;
    }
    if (i >= list.size() || list[i] != '"') return false;
    const auto close = list.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (list.substr(i, close + 1 - i) == etag && !(weak && how == Comparison::Strong)) return true;
    i = close + 1;
  }
  return false;
}

struct ListHeader {
  bool present = false;
  bool matches = false;
};

// A list header may come on several lines; together they form one list.
[[nodiscard]] ListHeader match_list_header(const HttpHeaders& headers, std::string_view name, std::string_view etag,
                                           Comparison how) {
  ListHeader result;
  for (const auto& [key, value] : headers) {
    if (!equals_ignoring_case(key, name)) continue;
    result.present = true;
    if (list_names_etag(value, etag, how)) result.matches = true;
  }
  return result;
}

// 412 or 304 when the request's conditions end it before any body, in the order HTTP evaluates them.
[[nodiscard]] std::optional<unsigned> precondition_status(const HttpHeaders& headers, const Validators& file) {
  const auto if_match = match_list_header(headers, "If-Match"sv, file.etag, Comparison::Strong);
  if (if_match.present) {
    if (!if_match.matches) return 412;
  } else if (const auto since = find_header(headers, "If-Unmodified-Since"sv)) {
    if (const auto date = parse_http_date(*since); date && file.modified > *date) return 412;
  }
  const auto if_none_match = match_list_header(headers, "If-None-Match"sv, file.etag, Comparison::Weak);
  if (if_none_match.present) {
    if (if_none_match.matches) return 304;
  } else if (const auto since = find_header(headers, "If-Modified-Since"sv)) {
    if (const auto date = parse_http_date(*since); date && file.modified <= *date) return 304;
  }
  return std::nullopt;
}

// Whether a Range may be honoured: without If-Range, or when If-Range names the current file exactly
// (a strong tag, or the Last-Modified date itself).
[[nodiscard]] bool if_range_holds(const HttpHeaders& headers, const Validators& file) {
  const auto header = find_header(headers, "If-Range"sv);
  if (!header) return true;
  const auto value = trim(*header);
  if (value.starts_with('"') || value.starts_with("W/"sv)) return value == file.etag;
  const auto date = parse_http_date(value);
  return date && *date == file.modified;
}

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

enum class RangeKind { Whole, Part, Unsatisfiable };

struct RangeChoice {
  RangeKind kind = RangeKind::Whole;
  ByteSpan span;
};

// Decimal digits, saturating: a position past any file is as good as infinity.
[[nodiscard]] std::optional<std::uint64_t> parse_position(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n". Anything else (other units, several ranges,
// malformed text) is ignored, which HTTP allows, and the whole file goes out.
[[nodiscard]] RangeChoice choose_range(std::string_view header, std::uint64_t size) {
  constexpr auto kUnit = "bytes="sv;
  const auto value = trim(header);
  if (value.size() < kUnit.size() || !equals_ignoring_case(value.substr(0, kUnit.size()), kUnit)) return {};
  const auto spec = trim(value.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return {};
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const auto first_text = spec.substr(0, dash);
  const auto last_text = spec.substr(dash + 1);

  if (first_text.empty()) {
    const auto suffix = parse_position(last_text);
    if (!suffix) return {};
    if (*suffix == 0) return {RangeKind::Unsatisfiable, {}};
    if (size == 0) return {};  // no byte range can describe an empty file
    const auto length = std::min(*suffix, size);
    return {RangeKind::Part, {size - length, length}};
  }
  const auto first = parse_position(first_text);
  if (!first) return {};
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const auto parsed = parse_position(last_text);
    if (!parsed || *parsed < *first) return {};
    last = *parsed;
  }
  if (*first >= size) return {RangeKind::Unsatisfiable, {}};
  last = std::min(last, size - 1);
  return {RangeKind::Part, {*first, last - *first + 1}};
}

[[nodiscard]] HttpReply method_not_allowed() {
  auto reply = HttpReply::text(std::string(kMethodNotAllowed), 405);
  reply.headers.emplace_back("Allow", kAllow);
  reply.headers.emplace_back("Content-Type", kPlainText);
  return reply;
}

// The last of the '\0'-ended segments.
[[nodiscard]] std::string_view last_segment(std::string_view segments) {
  segments.remove_suffix(1);
  const auto previous_end = segments.rfind('\0');
  return previous_end == std::string_view::npos ? segments : segments.substr(previous_end + 1);
}

// Date reading: each helper consumes what it matched from the front of `text`.
[[nodiscard]] bool read_literal(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

[[nodiscard]] std::optional<int> read_digits(std::string_view& text, std::size_t count) {
  if (text.size() < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  text.remove_prefix(count);
  return value;
}

template <std::size_t N>
[[nodiscard]] std::optional<int> read_name(std::string_view& text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (read_literal(text, names[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

struct DateParts {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

[[nodiscard]] bool read_time_of_day(std::string_view& text, DateParts& parts) {
  const auto hour = read_digits(text, 2);
  if (!hour || !read_literal(text, ":"sv)) return false;
  const auto minute = read_digits(text, 2);
  if (!minute || !read_literal(text, ":"sv)) return false;
  const auto second = read_digits(text, 2);
  if (!second) return false;
  parts.hour = *hour;
  parts.minute = *minute;
  parts.second = *second;
  return true;
}

[[nodiscard]] bool read_month(std::string_view& text, DateParts& parts) {
  const auto month = read_name(text, kMonthNames);
  if (!month) return false;
  parts.month = *month + 1;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
[[nodiscard]] std::optional<DateParts> read_imf_fixdate(std::string_view text) {
  DateParts parts;
  if (!read_name(text, kDayNames) || !read_literal(text, ", "sv)) return std::nullopt;
  const auto day = read_digits(text, 2);
  if (!day || !read_literal(text, " "sv) || !read_month(text, parts) || !read_literal(text, " "sv)) return std::nullopt;
  const auto year = read_digits(text, 4);
  if (!year || !read_literal(text, " "sv) || !read_time_of_day(text, parts)) return std::nullopt;
  if (text != " GMT"sv) return std::nullopt;
  parts.day = *day;
  parts.year = *year;
  return parts;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
[[nodiscard]] std::optional<DateParts> read_rfc850_date(std::string_view text) {
  DateParts parts;
  if (!read_name(text, kLongDayNames) || !read_literal(text, ", "sv)) return std::nullopt;
  const auto day = read_digits(text, 2);
  if (!day || !read_literal(text, "-"sv) || !read_month(text, parts) || !read_literal(text, "-"sv)) return std::nullopt;
  const auto year = read_digits(text, 2);
  if (!year || !read_literal(text, " "sv) || !read_time_of_day(text, parts)) return std::nullopt;
  if (text != " GMT"sv) return std::nullopt;
  parts.day = *day;
  // A two-digit year more than 50 years ahead means the last century.
  const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  parts.year = 2000 + *year;
  if (parts.year > static_cast<int>(today.year()) + 50) parts.year -= 100;
  return parts;
}

// "Sun Nov  6 08:49:37 1994"
[[nodiscard]] std::optional<DateParts> read_asctime_date(std::string_view text) {
  DateParts parts;
  if (!read_name(text, kDayNames) || !read_literal(text, " "sv) || !read_month(text, parts) ||
      !read_literal(text, " "sv)) {
    return std::nullopt;
  }
  std::optional<int> day;
  if (read_literal(text, " "sv)) {
    day = read_digits(text, 1);
  } else {
    day = read_digits(text, 2);
  }
  if (!day || !read_literal(text, " "sv) || !read_time_of_day(text, parts) || !read_literal(text, " "sv)) {
    return std::nullopt;
  }
  const auto year = read_digits(text, 4);
  if (!year || !text.empty()) return std::nullopt;
  parts.day = *day;
  parts.year = *year;
  return parts;
}

[[nodiscard]] std::optional<std::int64_t> to_epoch_seconds(const DateParts& parts) {
  using namespace std::chrono;
  const year_month_day date{year{parts.year}, month{static_cast<unsigned>(parts.month)},
                            day{static_cast<unsigned>(parts.day)}};
  if (!date.ok() || parts.hour > 23 || parts.minute > 59 || parts.second > 60) return std::nullopt;
  const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  return days_since_epoch * 86400 + parts.hour * 3600 + parts.minute * 60 + parts.second;
}

}  // namespace

std::string format_http_date(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds time{std::chrono::seconds{seconds}};
  const auto day_start = floor<days>(time);
  const year_month_day date{day_start};
  const hh_mm_ss clock{time - day_start};
  const weekday day_of_week{day_start};
  std::array<char, 64> buffer{};
  const int length =
      std::snprintf(buffer.data(), buffer.size(), "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT",
                    kDayNames[day_of_week.c_encoding()].data(), static_cast<unsigned>(date.day()),
                    kMonthNames[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
                    static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                    static_cast<int>(clock.seconds().count()));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim(text);
  auto parts = read_imf_fixdate(text);
  if (!parts) parts = read_rfc850_date(text);
  if (!parts) parts = read_asctime_date(text);
  if (!parts) return std::nullopt;
  return to_epoch_seconds(*parts);
}

void allow_one_step_open(bool allowed) { one_step_open_works.store(allowed, std::memory_order_relaxed); }

HttpReply serve_static_file(const std::string& root, std::string_view rest, const HttpRequest& request) {
  const bool head = request.method == "HEAD"sv;
  if (!head && request.method != "GET"sv) return method_not_allowed();

  const auto segments = decode_segments(rest);
  if (!segments) return HttpReply::empty(segments.error());
  // The folder itself: no index file, no listing.
  if (segments->empty()) return HttpReply::empty(404);
  auto file = open_beneath(root, *segments);
  if (!file) return HttpReply::empty(file.error());

  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return HttpReply::empty(500);
  // Folders, FIFOs and devices are not files to serve.
  if (!S_ISREG(info.st_mode)) return HttpReply::empty(404);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  Validators validators{make_etag(info), format_http_date(info.st_mtim.tv_sec), info.st_mtim.tv_sec};

  if (const auto status = precondition_status(request.headers, validators)) {
    auto reply = HttpReply::empty(*status);
    if (*status == 304) {
      reply.headers.emplace_back("ETag", std::move(validators.etag));
      reply.headers.emplace_back("Last-Modified", std::move(validators.last_modified));
    }
    return reply;
  }

  RangeChoice range;
  if (const auto header = find_header(request.headers, "Range"sv)) {
    if (if_range_holds(request.headers, validators)) range = choose_range(*header, size);
  }

  HttpReply reply;
  reply.headers.reserve(5);
  if (range.kind == RangeKind::Unsatisfiable) {
    reply.status = 416;
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return reply;
  }
  reply.headers.emplace_back("Content-Type", content_type_for(last_segment(*segments)));
  reply.headers.emplace_back("Accept-Ranges", "bytes");
  reply.headers.emplace_back("ETag", std::move(validators.etag));
  reply.headers.emplace_back("Last-Modified", std::move(validators.last_modified));
  ByteSpan span{0, size};
  if (range.kind == RangeKind::Part) {
    span = range.span;
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.first) + "-" +
                                                    std::to_string(span.first + span.length - 1) + "/" +
                                                    std::to_string(size));
  }
  if (head) {
    reply.head_content_length = span.length;
    return reply;
  }
  // The server sends the bytes straight from the file; nothing is copied through here.
  reply.file = FileSpan{std::move(file).value(), span.first, span.length};
  return reply;
}

}  // namespace velk::web
