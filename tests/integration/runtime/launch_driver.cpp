// Stands in for the application around one core launch, so that a test can end it with SIGKILL
// at any moment: runs RuntimeConfig::start and then holds the started core until it is killed.
//
//   launch_driver <agent state folder> <resource folder> <core kit> [<earlier profile>]
//
// Writes "launching" to standard output right before the launch begins, then "ready <core id>"
// or "failed <message>", each line as soon as it is known.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/config.h"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  ::setenv("SELVAN_DESKTOP_PREVIEW_RUNTIME", argv[3], 1);
  std::optional<std::filesystem::path> legacy;
  if (argc == 5) legacy = argv[4];
  const auto config = runtime::RuntimeConfig::from_resources(argv[1], argv[2], legacy, std::nullopt, false);
  platform::channel::ClosingFlag closing;
  say("launching");
  auto started = config.start(closing, "driver-key", "http://127.0.0.1:9/v1", {{"ds-chat", "DeepSeek Chat"}});
  if (!started.ok()) {
    say("failed " + started.error());
    return 1;
  }
  say("ready " + std::to_string(started->process.pid()));
  for (;;) ::pause();
}
