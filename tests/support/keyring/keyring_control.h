// keyring-control (keyring_control.cpp) from a test that runs under with-keyring.sh; the test's
// target names keyring_control in its DEPENDS.
#pragma once

#include <cstdlib>
#include <string>

namespace keyring_test {

// "lock", "unlock", "restart", "create NAME" or "default NAME"; true when it was done.
inline bool control(const std::string& what) {
  const std::string command = SELVAN_BINARY_DIR "/tests/support/keyring/keyring-control " + what;
  return std::system(command.c_str()) == 0;
}

}  // namespace keyring_test
