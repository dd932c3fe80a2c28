#include "node/add_task.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "core/log.h"
#include "node/torrent_session.h"
#include "platform/http_client.h"

namespace velk::node {
namespace {

using namespace std::chrono_literals;

constexpr auto kFetchTimeout = 30s;
// Far above any real torrent file, far below what would hurt the process.
constexpr std::size_t kMaxTorrentFile = 16u * 1024 * 1024;
constexpr auto kMetadataPoll = 100ms;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

Result<lt::add_torrent_params> params_from_magnet(const std::string& link) {
  lt::error_code error;
  lt::add_torrent_params params = lt::parse_magnet_uri(link, error);
  if (error) return fail("Cannot add torrent " + link + ": " + error.message());
  return params;
}

Result<lt::add_torrent_params> params_from_url(const std::string& url) {
  auto reply = platform::http_get(url, {.timeout = kFetchTimeout, .max_body = kMaxTorrentFile});
  if (!reply) return fail("Cannot fetch torrent " + url + ": " + reply.error());
  if (!reply->succeeded()) {
    return fail("Cannot fetch torrent " + url + ": HTTP " + platform::status_line_text(reply->status));
  }
  lt::error_code error;
  auto info = std::make_shared<lt::torrent_info>(
      lt::span<const char>(reply->body.data(), static_cast<std::ptrdiff_t>(reply->body.size())), error, lt::from_span);
  if (error) return fail("Cannot add torrent " + url + ": " + error.message());
  lt::add_torrent_params params;
  params.ti = std::move(info);
  return params;
}

Result<bool> has_metadata(const lt::torrent_handle& handle) {
  try {
    return handle.status(lt::status_flags_t{}).has_metadata;
  } catch (const std::exception& error) {
    return fail(std::string("Lost the torrent while waiting for its metadata: ") + error.what());
  }
}

boost::asio::awaitable<void> add_task(Resource resource, std::shared_ptr<lt::session> session,
                                      std::string session_folder) {
  auto params = add_params_for(resource, session_folder);
  if (!params) {
    log_line(LogLevel::Error, params.error());
    co_return;
  }
  auto handle = add_to_session(*session, std::move(*params));
  if (!handle) {
    log_line(LogLevel::Error, handle.error());
    co_return;
  }
  // A magnet link gives the engine only the info-hash; the size comes with the metadata.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto ready = has_metadata(*handle);
    if (!ready) {
      log_line(LogLevel::Error, ready.error());
      co_return;
    }
    if (*ready) break;
    timer.expires_after(kMetadataPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  std::uint64_t torrent_id = 0;
  try {
    torrent_id = torrent_id_of(handle->info_hashes());
  } catch (const std::exception& error) {
    log_line(LogLevel::Error, std::string("Lost the torrent after adding it: ") + error.what());
    co_return;
  }
  node_state().with([&](NodeState& node) { store_added_torrent(node, resource.varnholt_id, *handle, torrent_id); });
}

}  // namespace

Result<std::string> download_folder_name(const Resource& resource) {
  constexpr auto kForbidden = std::string_view("/\\:");
  if (resource.namespace_.find_first_of(kForbidden) != std::string::npos ||
      resource.name.find_first_of(kForbidden) != std::string::npos) {
    return fail("Cannot add the torrent of namespace \"" + resource.namespace_ + "\" and name \"" + resource.name +
                "\": a folder name cannot hold \"/\", \"\\\" or \":\"");
  }
  return resource.namespace_ + "-" + resource.name;
}

Result<lt::add_torrent_params> add_params_for(const Resource& resource, const std::string& session_folder) {
  auto folder = download_folder_name(resource);
  if (!folder) return fail(folder.error());
  Result<lt::add_torrent_params> params = fail("");
  if (starts_with_ignoring_case(resource.torrent, "magnet:")) {
    params = params_from_magnet(resource.torrent);
  } else if (starts_with_ignoring_case(resource.torrent, "http://") ||
             starts_with_ignoring_case(resource.torrent, "https://")) {
    params = params_from_url(resource.torrent);
  } else {
    params = fail("Cannot add torrent " + resource.torrent + ": " +
                  lt::error_code(lt::errors::unsupported_url_protocol).message());
  }
  if (!params) return params;
  params->save_path = session_folder + "/" + *folder;
  return params;
}

Result<lt::torrent_handle> add_to_session(lt::session& session, lt::add_torrent_params params) {
  // Not auto-managed: the engine's queue would hold back all but a few downloads and could
  // resume a torrent that the user paused.
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  params.flags |= lt::torrent_flags::duplicate_is_error;
  const std::string save_path = params.save_path;
  lt::error_code error;
  lt::torrent_handle handle = session.add_torrent(std::move(params), error);
  if (error == lt::errors::duplicate_torrent) return fail(std::string(kAlreadyManaged));
  if (error) return fail("Cannot add torrent into " + save_path + ": " + error.message());
  return handle;
}

bool store_added_torrent(NodeState& node, std::string_view varnholt_id, const lt::torrent_handle& handle,
                         std::uint64_t torrent_id) {
  const auto owner = std::find_if(node.resources.begin(), node.resources.end(),
                                  [&](const Resource& resource) { return resource.varnholt_id == varnholt_id; });
  if (owner == node.resources.end()) return false;
  owner->torrent_id = torrent_id;
  node.torrent_handles.insert_or_assign(std::string(varnholt_id), handle);
  return true;
}

void add_resource_torrent(const boost::asio::any_io_executor& runtime, Resource resource,
                          std::shared_ptr<lt::session> session, std::string session_folder) {
  boost::asio::co_spawn(runtime, add_task(std::move(resource), std::move(session), std::move(session_folder)),
                        boost::asio::detached);
}

}  // namespace velk::node
