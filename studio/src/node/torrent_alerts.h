#pragma once

#include <utility>  // before Asio, which g++ 12 otherwise trips over

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velk::node {

// The answer to adding a torrent whose content the session already holds.
inline constexpr std::string_view kAlreadyManaged = "Alreadymanaged returned from add torrent";

// What the node reads of one torrent, as of the engine's latest state update for it.
struct TorrentFigures {
  // Bytes of whole pieces that passed their hash check: what the node holds and has verified.
  std::uint64_t verified = 0;
  // Payload sent to peers since the torrent joined the session; pausing does not reset it.
  std::uint64_t uploaded = 0;
  // The progress of the files wanted, and their size (0 until the metadata is known).
  std::uint64_t wanted_done = 0;
  std::uint64_t wanted = 0;
  bool has_metadata = false;

  friend bool operator==(const TorrentFigures&, const TorrentFigures&) = default;
};

[[nodiscard]] TorrentFigures figures_from(const lt::torrent_status& status);

// The latest figures of every torrent the engine has reported, shared by the alert pump (which
// writes them), the service passes and the analytics (which read them). Never held across a wait;
// users that also hold NodeState take it first.
class TorrentFigureTable {
 public:
  void update(const lt::torrent_handle& handle, const TorrentFigures& figures);
  void forget(const lt::torrent_handle& handle);
  [[nodiscard]] std::optional<TorrentFigures> find(const lt::torrent_handle& handle) const;
  // Moves with every change of a torrent's figures (a report that changes nothing leaves it):
  // readers that saw it already have nothing new to read.
  [[nodiscard]] std::uint64_t generation() const;
  // Several look-ups under one lock: `read` gets a function that finds a handle's figures.
  template <class Read>
  decltype(auto) with(Read&& read) const {
    std::lock_guard hold(mutex_);
    const auto find = [this](const lt::torrent_handle& handle) -> const TorrentFigures* {
      const auto found = figures_.find(handle);
      return found == figures_.end() ? nullptr : &found->second;
    };
    return std::forward<Read>(read)(find);
  }

 private:
  mutable std::mutex mutex_;
  // Ordered by the handle's owner, which stays valid after the torrent is gone.
  std::map<lt::torrent_handle, TorrentFigures> figures_;
  std::uint64_t generation_ = 0;
};

// The process-wide table of the node's one session.
[[nodiscard]] TorrentFigureTable& torrent_figures();

// The one reader of the session's alerts. The engine wakes it (from the engine's own thread, which
// only posts); it runs on its strand and hands each alert to whoever waits for it. Every member
// below must be called on executor() and never blocks; callbacks run there too.
class AlertPump : public std::enable_shared_from_this<AlertPump> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using Added = std::function<void(Result<lt::torrent_handle>)>;
  using Done = std::function<void(Status)>;

  // Starts listening; the session's alert mask (make_torrent_session) holds what is read here.
  [[nodiscard]] static std::shared_ptr<AlertPump> start(boost::asio::any_io_executor runtime,
                                                        std::shared_ptr<lt::session> session,
                                                        TorrentFigureTable& figures = torrent_figures());
  AlertPump(const AlertPump&) = delete;
  AlertPump& operator=(const AlertPump&) = delete;
  ~AlertPump();

  // The engine posts to the runtime no more. Its owner calls it before the runtime goes: drains
  // still queued there keep the pump, and so its notification, alive until the runtime's end.
  void stop_listening();

  [[nodiscard]] const Strand& executor() const { return strand_; }
  [[nodiscard]] lt::session& session() const { return *session_; }

  // Adds the torrent, running and managed by us alone; `done` gets its handle once the engine has
  // added it, or the engine's error (kAlreadyManaged for content the session holds already).
  void add(lt::add_torrent_params params, Added done);

  // `done` runs once the torrent's metadata is known (at once when it is already).
  void when_metadata(const lt::torrent_handle& handle, std::function<void()> done);

  // Removes the torrent with this id and its files; `done` gets the outcome once the engine has
  // deleted the files (or failed to, or taken longer than `limit`).
  void remove_with_files(std::uint64_t torrent_id, Done done);

  // Runs `then` once no deletion of this torrent is under way.
  void after_deletion(std::uint64_t torrent_id, std::function<void()> then);

  // The folder (its name under the session's folder) goes to one torrent: a second torrent whose
  // folder is taken fails with a message naming both resources. Freed when the torrent is deleted
  // or when its add fails.
  [[nodiscard]] Status claim_folder(const std::string& folder, std::uint64_t torrent_id,
                                    const std::string& varnholt_id);
  void release_folder(const std::string& folder, std::uint64_t torrent_id);

  // How long a deletion may take before it counts as failed.
  std::chrono::milliseconds deletion_limit{std::chrono::seconds(30)};

 private:
  struct Torrent {
    lt::torrent_handle handle;
    std::string save_path;
  };
  struct Deletion {
    lt::torrent_handle handle;
    std::string save_path;
    Done done;
    std::unique_ptr<boost::asio::steady_timer> timer;
    std::vector<std::function<void()>> then;
  };
  struct FolderOwner {
    std::uint64_t torrent_id = 0;
    std::string varnholt_id;
  };

  AlertPump(boost::asio::any_io_executor runtime, std::shared_ptr<lt::session> session, TorrentFigureTable& figures);
  void listen();
  void drain();
  void on_added(const lt::add_torrent_alert& alert);
  void on_metadata(const lt::torrent_handle& handle);
  void on_deleted(std::uint64_t torrent_id, Status outcome);

  Strand strand_;
  std::shared_ptr<lt::session> session_;
  TorrentFigureTable& figures_;
  std::vector<lt::alert*> alerts_;
  // Adds of one content are answered in the order they were asked.
  std::map<std::uint64_t, std::deque<Added>> adding_;
  std::map<lt::torrent_handle, std::vector<std::function<void()>>> awaiting_metadata_;
  // Torrents this pump added, by id, for deletions.
  std::map<std::uint64_t, Torrent> torrents_;
  std::map<std::uint64_t, Deletion> deleting_;
  using Folders = std::map<std::string, FolderOwner, std::less<>>;
  Folders folders_;
  // The same folders by torrent: a deletion frees its own without walking every claimed folder.
  std::multimap<std::uint64_t, Folders::iterator> folders_by_torrent_;
};

}  // namespace velk::node
