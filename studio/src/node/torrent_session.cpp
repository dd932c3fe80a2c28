#include "node/torrent_session.h"

#include <libtorrent/alert.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/filesystem.h"

namespace velk::node {
namespace {

constexpr auto kStateFolder = std::string_view("velk");
constexpr auto kDhtStateFile = std::string_view("dht.dat");
constexpr int kAlertQueueSize = 100000;

lt::settings_pack session_settings(const TorrentSessionOptions& options) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::listen_interfaces, options.listen_interfaces);
  pack.set_bool(lt::settings_pack::enable_incoming_tcp, false);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_dht, true);
  if (options.dht_bootstrap_nodes) {
    pack.set_str(lt::settings_pack::dht_bootstrap_nodes, *options.dht_bootstrap_nodes);
  }
  // Seeders behind one address (a NAT, or every peer of a test on loopback) are distinct peers.
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // What the service's alert pump reads: added torrents, metadata and state updates (status),
  // deleted files (storage). Every other kind would only cost the engine and the pump work.
  const auto consumed = static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::storage);
  pack.set_int(lt::settings_pack::alert_mask, static_cast<int>(consumed));
  // A start adds every pinned torrent at once; the engine drops alerts beyond its queue's limit,
  // and an add whose alert is dropped would never end. Room for tens of thousands of adds.
  pack.set_int(lt::settings_pack::alert_queue_size, kAlertQueueSize);
  return pack;
}

// The DHT's saved state, or fresh parameters when there is none or it cannot be read: a lost
// routing table only costs a slower start.
lt::session_params initial_params(const std::string& dht_state_file) {
  if (dht_state_file.empty() || !platform::is_regular_file(dht_state_file)) return {};
  auto bytes = platform::read_file(dht_state_file);
  if (!bytes) return {};
  try {
    return lt::read_session_params(lt::span<const char>(bytes->data(), static_cast<std::ptrdiff_t>(bytes->size())),
                                   lt::session_handle::save_dht_state);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Result<std::string> default_dht_state_file() {
  std::string base;
  if (const char* state_home = std::getenv("XDG_STATE_HOME"); state_home != nullptr && state_home[0] == '/') {
    base = state_home;
  } else {
    auto home = platform::home_directory();
    if (!home) return fail(home.failure());
    base = *home + "/.local/state";
  }
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  return base + "/" + std::string(kStateFolder) + "/" + std::string(kDhtStateFile);
}

Result<std::shared_ptr<lt::session>> make_torrent_session(const TorrentSessionOptions& options) {
  std::error_code folder_error;
  std::filesystem::create_directories(options.download_folder, folder_error);
  if (folder_error) return fail("Cannot make " + options.download_folder + ": " + folder_error.message());
  lt::session_params params = initial_params(options.dht_state_file);
  params.settings = session_settings(options);
  try {
    return std::make_shared<lt::session>(std::move(params));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

Status save_dht_state(lt::session& session, const std::string& file) {
  std::vector<char> bytes;
  try {
    bytes = lt::write_session_params_buf(session.session_state(lt::session_handle::save_dht_state),
                                         lt::session_handle::save_dht_state);
  } catch (const std::exception& error) {
    return fail(std::string("Cannot read the DHT state: ") + error.what());
  }
  if (Status made = platform::create_parent_directories(file); !made) return made;
  return platform::replace_file_durably(file, std::string_view(bytes.data(), bytes.size()));
}

std::uint64_t torrent_id_of(const lt::info_hash_t& hashes) {
  const auto digest = hashes.has_v1() ? std::string_view(hashes.v1.data(), hashes.v1.size())
                                      : std::string_view(hashes.v2.data(), hashes.v2.size());
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) {
    id = (id << 8) | static_cast<unsigned char>(digest[i]);
  }
  return id;
}

}  // namespace velk::node
