#include "platform/process.h"

#include <unistd.h>

#include <cstdio>

namespace velk::platform {

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace velk::platform
