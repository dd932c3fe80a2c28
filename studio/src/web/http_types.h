#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "platform/file_descriptor.h"

namespace velk::web {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, if any.
[[nodiscard]] inline std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// Every header of that name joined with ", ", as HTTP combines repeated list headers.
[[nodiscard]] inline std::optional<std::string> joined_header(const HttpHeaders& headers, std::string_view name) {
  std::optional<std::string> joined;
  for (const auto& [key, value] : headers) {
    if (!equals_ignoring_case(key, name)) continue;
    if (joined) {
      joined->append(", ").append(value);
    } else {
      joined = value;
    }
  }
  return joined;
}

// A request as the handlers see it; the server fills it from the wire.
struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", ... as sent
  std::string path;    // the target without its query, still percent-encoded
  std::string query;   // after "?", without it
  // The authority of an absolute-form target ("GET http://host:port/path"), which stands in for
  // the Host header; nothing for the usual origin form.
  std::optional<std::string> target_authority;
  HttpHeaders headers;
  std::string body;    // the decoded text, for the routes that read a body; empty otherwise
};

// Bytes of an open file sent as the body, straight from the file.
struct FileSpan {
  platform::FileDescriptor file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct HttpReply {
  unsigned status = 200;
  HttpHeaders headers;  // exactly the headers a handler sets; the server adds only framing ones
  std::string body;
  // For HEAD: the length a GET would send. The body stays empty and is not sent.
  std::optional<std::uint64_t> head_content_length;
  // When set, the body: `body` stays empty.
  std::optional<FileSpan> file;
  // When set, the body, a text kept for other replies too (sent without a copy): `body` stays empty.
  std::shared_ptr<const std::string> shared_body;

  [[nodiscard]] std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : body; }

  [[nodiscard]] static HttpReply empty(unsigned status) {
    HttpReply reply;
    reply.status = status;
    return reply;
  }
  [[nodiscard]] static HttpReply text(std::string body, unsigned status = 200) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
  }
};

}  // namespace velk::web
