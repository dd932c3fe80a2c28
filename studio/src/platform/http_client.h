#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velk::platform {

struct HttpResponse {
  long status = 0;
  // Any 2xx answer: what every caller of the hub and of JSON-RPC endpoints counts as success.
  [[nodiscard]] bool succeeded() const { return status >= 200 && status <= 299; }
  std::string body;
};

struct HttpRequestOptions {
  std::chrono::milliseconds timeout{30000};
  // Bodies beyond this are a failure, so a hostile server cannot fill the memory.
  std::size_t max_body = 64u * 1024 * 1024;
};

// Blocking HTTP(S) requests. A transport failure (no connection, the time-out, a body too large
// or cut off) is an error; any status the server answers is a response.
[[nodiscard]] Result<HttpResponse> http_get(const std::string& url, const HttpRequestOptions& options = {});
[[nodiscard]] Result<HttpResponse> http_post(const std::string& url, std::string_view body,
                                             std::string_view content_type, const HttpRequestOptions& options = {});

// "404 Not Found": the code and its standard reason phrase.
[[nodiscard]] std::string status_line_text(long status);

}  // namespace velk::platform
