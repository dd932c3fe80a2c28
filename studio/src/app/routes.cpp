/*
 * Builds the web application that the server thread hands to `serve_web`: a table pairing a method
 * and path pattern with a handler, plus the folder of static files. Handlers come from the page,
 * chat, node and wallet modules, and the table is the one place here that ties them to paths.
 * `build_web_app` joins the table to the static folder of the current run, so the runtime path
 * must already be in `AppState` when it is called.
 */
#include "app/routes.h"

#include "chat/chat_api.h"
#include "chat/model_server.h"
#include "core/app_state.h"
#include "core/runtime_layout.h"
#include "node/resource_api.h"
#include "pages/app_control.h"
#include "pages/const_js.h"
#include "pages/pages.h"
#include "wallet/wallet_api.h"

namespace velk::app {

std::vector<web::Route> route_table() {
  using enum web::Method;
  using web::waiting_route;
  using namespace pages;
  // A name in braces becomes a path parameter that the handler looks up by the same text, as
  // `mount_model` does with `params["name"]`; renaming one here means renaming it there.
  // `mount_model` is a coroutine that waits on timers and on a process end, so it is entered
  // through `waiting_route`, while `unmount_model` returns its reply directly and is listed
  // plainly.
  return {
      {Get, "/", index_redirect},
      {Get, "/hub", hub_page},
      {Get, "/hub/resource/{namespace}/{resource}", hub_resource_page},
      {Get, "/chat", chat_page},
      {Get, "/node", node_page},
      {Get, "/account", account_page},
      {Get, "/leaderboards", leaderboards_page},
      {Get, "/settings", settings_page},
      {Get, "/api/ping", ping},
      {Get, "/api/force_exit", force_exit},
      {Get, "/api/open_downloads_folder", open_downloads_folder, false, true},
      {Get, "/api/open_seed_phrase", open_seed_phrase, false, true},
      {Post, "/api/open_link", open_link, true, true},
      {Get, "/api/get_chat_state", chat::get_chat_state},
      {Post, "/api/chat_add_session", chat::chat_add_session, true},
      {Get, "/api/chat_delete_session/{index}", chat::chat_delete_session},
      {Post, "/api/chat_add_message", chat::chat_add_message, true},
      waiting_route(Get, "/api/node_add_resource/{varnholt_id}", node::node_add_resource, true),
      {Get, "/api/node_delete_resource/{varnholt_id}", node::node_delete_resource},
      {Get, "/api/node_pause_resource/{varnholt_id}", node::node_pause_resource},
      {Get, "/api/node_unpause_resource/{varnholt_id}", node::node_unpause_resource},
      waiting_route(Get, "/api/leaderboard_register_vote/{category}/{namespace}/{name}", wallet::leaderboard_register_vote),
      waiting_route(Get, "/api/mount_model/{name}", chat::mount_model),
      {Get, "/api/unmount_model", chat::unmount_model},
      {Post, "/api/update_settings", update_settings, true},
      {Get, "/api/is_resource_pinned/{varnholt_id}", node::is_resource_pinned},
      {Get, "/api/get_resource/{varnholt_id}", node::get_resource},
      {Get, "/api/get_pinned_resources", node::get_pinned_resources},
      {Get, "/api/get_resource_by_name/{namespace}/{name}", node::get_resource_by_name},
      {Get, "/api/get_node_info", node::get_node_info},
      waiting_route(Get, "/api/get_crypto_balance/{address}", wallet::get_crypto_balance),
      {Get, "/api/get_node_stats", node::get_node_stats},
      waiting_route(Get, "/api/buy_velk/{chain}/{eth_value}", wallet::buy_velk),
      {Get, "/dynamic/const.js", const_js},
  };
}

web::WebApp build_web_app() {
  // The lambda returns a copy of the path, so the state is no longer needed while the table is
  // built.
  std::string runtime_path = app_state().with([](const AppState& app) { return app.runtime_path; });
  return web::WebApp{runtime_layout::static_dir(runtime_path), route_table()};
}

}  // namespace velk::app
