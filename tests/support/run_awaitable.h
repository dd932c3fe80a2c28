#pragma once

// Boost.Asio needs <utility> first under g++ 12.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace velk::testing_support {

// Runs a coroutine to its end on an event loop of the calling thread and gives its result.
template <class T>
T wait_for(boost::asio::awaitable<T> task) {
  boost::asio::io_context context{1};
  std::optional<T> result;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  context.run();
  return std::move(*result);
}

}  // namespace velk::testing_support
