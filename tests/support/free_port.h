#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace velk::testing_support {

// A loopback port free now, drawn below the kernel's ephemeral range: a port the kernel hands out
// itself can be taken by any outgoing connection before the server that was given it binds.
inline std::uint16_t free_loopback_port() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  std::random_device random;
  std::uniform_int_distribution<int> pick(10000, ephemeral_low - 1);
  for (;;) {
    const auto port = static_cast<std::uint16_t>(pick(random));
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (free) return port;
  }
}

}  // namespace velk::testing_support
