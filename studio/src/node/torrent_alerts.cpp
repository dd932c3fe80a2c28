/*
 * Turns the alerts of a libtorrent session into callbacks and per-torrent figures. The session's
 * notification posts drain() to a strand; it pops the alerts and passes them to on_added,
 * on_metadata and on_deleted, which answer the callbacks left in the pump's maps by add,
 * when_metadata, remove_with_files and after_deletion. Those maps have no lock of their own, so
 * the methods that touch them belong on the strand. The figure table does have a mutex, and other
 * threads read it, using its generation to tell whether anything moved.
 */
#include "node/torrent_alerts.h"

#include <boost/asio/post.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "node/torrent_session.h"

namespace velk::node {
namespace {

// Cast directly, a count of -1 would turn into 18446744073709551615 bytes.
std::uint64_t non_negative(std::int64_t count) { return count > 0 ? static_cast<std::uint64_t>(count) : 0; }

// A parsed torrent file carries its hashes in ti, a magnet link in info_hashes. add() and
// on_added() both derive their key through here, so that an alert finds its callback.
lt::info_hash_t hashes_of(const lt::add_torrent_params& params) {
  return params.ti ? params.ti->info_hashes() : params.info_hashes;
}

}  // namespace

TorrentFigures figures_from(const lt::torrent_status& status) {
  return TorrentFigures{
      .verified = non_negative(status.total_done),
      .uploaded = non_negative(status.all_time_upload),
      .wanted_done = non_negative(status.total_wanted_done),
      .wanted = non_negative(status.total_wanted),
      .has_metadata = status.has_metadata,
  };
}

// The generation moves only when a figure really differs. A repeated status leaves it alone, which
// lets analytics_tick skip its walk of the list.
void TorrentFigureTable::update(const lt::torrent_handle& handle, const TorrentFigures& figures) {
  std::lock_guard hold(mutex_);
  const auto [entry, added] = figures_.try_emplace(handle, figures);
  if (added) {
    ++generation_;
  } else if (entry->second != figures) {
    entry->second = figures;
    ++generation_;
  }
}

void TorrentFigureTable::forget(const lt::torrent_handle& handle) {
  std::lock_guard hold(mutex_);
  if (figures_.erase(handle) > 0) ++generation_;
}

std::uint64_t TorrentFigureTable::generation() const {
  std::lock_guard hold(mutex_);
  return generation_;
}

std::optional<TorrentFigures> TorrentFigureTable::find(const lt::torrent_handle& handle) const {
  std::lock_guard hold(mutex_);
  const auto found = figures_.find(handle);
  if (found == figures_.end()) return std::nullopt;
  // Returned as a copy, since the entry may change or go as soon as the lock is released.
  return found->second;
}

TorrentFigureTable& torrent_figures() {
  static TorrentFigureTable table;
  return table;
}

std::shared_ptr<AlertPump> AlertPump::start(boost::asio::any_io_executor runtime, std::shared_ptr<lt::session> session,
                                            TorrentFigureTable& figures) {
  std::shared_ptr<AlertPump> pump(new AlertPump(std::move(runtime), std::move(session), figures));
  // Kept out of the constructor because listen() needs weak_from_this and shared_from_this, which
  // work only once a shared_ptr owns the pump.
  pump->listen();
  return pump;
}

AlertPump::AlertPump(boost::asio::any_io_executor runtime, std::shared_ptr<lt::session> session,
                     TorrentFigureTable& figures)
    : strand_(boost::asio::make_strand(std::move(runtime))), session_(std::move(session)), figures_(figures) {}

AlertPump::~AlertPump() { stop_listening(); }

void AlertPump::stop_listening() {
  // The destructor calls this, and an exception leaving a destructor would end the process.
  try {
    session_->set_alert_notify({});
  } catch (const std::exception&) {
    // The session is going too; nothing is left to wake.
  }
}

// The session stores this function and the pump owns the session, so a shared pointer in it would
// keep both alive for ever. The posted task does hold the pump, for as long as one drain takes.
void AlertPump::listen() {
  // Called on the engine's thread when the queue stops being empty: it only posts.
  session_->set_alert_notify([weak = weak_from_this()] {
    if (auto self = weak.lock()) boost::asio::post(self->strand_, [self] { self->drain(); });
  });
  // Alerts queued before the notification was set would never wake it.
  boost::asio::post(strand_, [self = shared_from_this()] { self->drain(); });
}

void AlertPump::drain() {
  // Takes the whole queue, since the engine notifies again only when an empty queue gets an alert.
  // The pointers are valid until the next pop, so whatever must last longer has to be copied out.
  session_->pop_alerts(&alerts_);
  for (lt::alert* alert : alerts_) {
    if (const auto* added = lt::alert_cast<lt::add_torrent_alert>(alert)) {
      on_added(*added);
    } else if (const auto* update = lt::alert_cast<lt::state_update_alert>(alert)) {
      for (const lt::torrent_status& status : update->status) {
        const TorrentFigures figures = figures_from(status);
        figures_.update(status.handle, figures);
        // Also releases waiters whose torrent was added with its metadata and so gets no metadata
        // alert, or who registered after that alert. The figures are updated first, so the
        // callbacks already see them.
        if (figures.has_metadata) on_metadata(status.handle);
      }
    } else if (const auto* metadata = lt::alert_cast<lt::metadata_received_alert>(alert)) {
      on_metadata(metadata->handle);
    } else if (const auto* deleted = lt::alert_cast<lt::torrent_deleted_alert>(alert)) {
      // An empty Status stands for success here.
      on_deleted(torrent_id_of(deleted->info_hashes), {});
    } else if (const auto* failed = lt::alert_cast<lt::torrent_delete_failed_alert>(alert)) {
      on_deleted(torrent_id_of(failed->info_hashes), fail("Failed deleting torrent files: " + failed->error.message()));
    }
  }
}

void AlertPump::add(lt::add_torrent_params params, Added done) {
  // Not auto-managed: the engine's queue would hold back all but a few downloads and could
  // resume a torrent that the user paused.
  params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  // Without this flag the engine would answer a second add with the existing handle, and on_added
  // could not report the torrent as already managed.
  params.flags |= lt::torrent_flags::duplicate_is_error;
  // The id is computed before the next statement moves the parameters away. Adds of the same
  // torrent queue under one id: with A then B waiting, the first alert answers A and the second B.
  adding_[torrent_id_of(hashes_of(params))].push_back(std::move(done));
  session_->async_add_torrent(std::move(params));
}

void AlertPump::on_added(const lt::add_torrent_alert& alert) {
  const std::uint64_t id = torrent_id_of(hashes_of(alert.params));
  const auto waiting = adding_.find(id);
  if (waiting == adding_.end() || waiting->second.empty()) return;
  // Moved out and removed from the map before it is called, because the callback may itself call
  // add() and change adding_.
  Added done = std::move(waiting->second.front());
  waiting->second.pop_front();
  if (waiting->second.empty()) adding_.erase(waiting);
  if (alert.error == lt::errors::duplicate_torrent) return done(fail(std::string(kAlreadyManaged)));
  if (alert.error) return done(fail("Cannot add torrent into " + alert.params.save_path + ": " + alert.error.message()));
  // Recorded before the callback runs, so the callback can already remove the torrent by its id. A
  // duplicate returned earlier and leaves the first entry as it was.
  torrents_.insert_or_assign(id, Torrent{alert.handle, alert.params.save_path});
  done(alert.handle);
}

// May call done before returning, when the figures already show the metadata; callers must be
// ready for both orders.
void AlertPump::when_metadata(const lt::torrent_handle& handle, std::function<void()> done) {
  if (const auto known = figures_.find(handle); known && known->has_metadata) return done();
  awaiting_metadata_[handle].push_back(std::move(done));
}

void AlertPump::on_metadata(const lt::torrent_handle& handle) {
  const auto waiting = awaiting_metadata_.find(handle);
  if (waiting == awaiting_metadata_.end()) return;
  // The list is taken out of the map first, so a callback can register or delete without
  // disturbing the loop.
  std::vector<std::function<void()>> ready = std::move(waiting->second);
  awaiting_metadata_.erase(waiting);
  for (auto& done : ready) done();
}

void AlertPump::remove_with_files(std::uint64_t torrent_id, Done done) {
  const auto found = torrents_.find(torrent_id);
  if (found == torrents_.end()) {
    return done(fail("No torrent with id " + std::to_string(torrent_id) + " in the session"));
  }
  if (deleting_.contains(torrent_id)) return done(fail("The torrent with id " + std::to_string(torrent_id) +
                                                       " is being deleted already"));
  Deletion deletion{found->second.handle, found->second.save_path, std::move(done),
                    std::make_unique<boost::asio::steady_timer>(strand_, deletion_limit), {}};
  torrents_.erase(found);
  try {
    // Returns before the files are gone; the outcome arrives later as a deleted or delete-failed
    // alert, or the timer gives up.
    session_->remove_torrent(deletion.handle, lt::session_handle::delete_files);
  } catch (const std::exception& error) {
    return deletion.done(fail(std::string("Failed deleting torrent: ") + error.what()));
  }
  // The timer lives behind a unique_ptr, so moving the Deletion into the map below does not
  // disturb the pending wait. The handler never runs inside async_wait itself, so the entry is in
  // the map by then.
  deletion.timer->async_wait([weak = weak_from_this(), torrent_id](const boost::system::error_code& error) {
    if (error) return;  // cancelled: the engine answered
    if (auto self = weak.lock()) self->on_deleted(torrent_id, fail("Timed out deleting torrent files"));
  });
  deleting_.emplace(torrent_id, std::move(deletion));
}

// Reached from the deleted alert, the failed alert and the timeout. The first to come takes the
// entry out and answers; a later one finds nothing and returns.
void AlertPump::on_deleted(std::uint64_t torrent_id, Status outcome) {
  const auto found = deleting_.find(torrent_id);
  if (found == deleting_.end()) return;
  Deletion deletion = std::move(found->second);
  deleting_.erase(found);
  deletion.timer->cancel();
  figures_.forget(deletion.handle);
  awaiting_metadata_.erase(deletion.handle);
  // The torrent's folders are freed whatever the outcome. The index holds iterators into folders_,
  // so its own entries must go right after the folders they point to.
  const auto [first, last] = folders_by_torrent_.equal_range(torrent_id);
  for (auto folder = first; folder != last; ++folder) folders_.erase(folder->second);
  folders_by_torrent_.erase(first, last);
  if (outcome) {
    // The engine leaves the resource's own folder behind; it goes too once it is empty.
    std::error_code ignored;
    std::filesystem::remove(deletion.save_path, ignored);
  }
  // The entry and the folder claims are gone by now, so the callbacks may add the same torrent
  // again into the same folder.
  deletion.done(std::move(outcome));
  for (auto& then : deletion.then) then();
}

// Runs the work at once when no deletion of this torrent is under way, otherwise after it ends,
// even if it failed or timed out.
void AlertPump::after_deletion(std::uint64_t torrent_id, std::function<void()> then) {
  const auto found = deleting_.find(torrent_id);
  if (found == deleting_.end()) return then();
  found->second.then.push_back(std::move(then));
}

// The first torrent to claim a folder owns it: if 7 holds it, another claim by 7 succeeds without
// a second index entry, and one by 9 fails with a message naming the owner's resource.
Status AlertPump::claim_folder(const std::string& folder, std::uint64_t torrent_id, const std::string& varnholt_id) {
  const auto [owner, claimed] = folders_.try_emplace(folder, FolderOwner{torrent_id, varnholt_id});
  if (claimed) folders_by_torrent_.emplace(torrent_id, owner);
  if (claimed || owner->second.torrent_id == torrent_id) return {};
  return fail("Cannot add the torrent of " + varnholt_id + ": its folder \"" + folder +
              "\" holds the files of another torrent, that of " + owner->second.varnholt_id);
}

void AlertPump::release_folder(const std::string& folder, std::uint64_t torrent_id) {
  // A folder that is unclaimed or belongs to another torrent is left alone, so a refused claim can
  // be released without harm to the owner.
  if (const auto owner = folders_.find(folder); owner != folders_.end() && owner->second.torrent_id == torrent_id) {
    const auto [first, last] = folders_by_torrent_.equal_range(torrent_id);
    // One torrent can own several folders, so its index entries are searched for the one that
    // points to this folder. That entry goes first, while its iterator is still valid.
    const auto mine = std::find_if(first, last, [&](const auto& entry) { return entry.second == owner; });
    if (mine != last) folders_by_torrent_.erase(mine);
    folders_.erase(owner);
  }
}

}  // namespace velk::node
