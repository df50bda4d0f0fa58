#include "platform/shell/shell.h"

namespace platform::shell {

Responder::Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) {
      reject("Command " + command_ + " ended without an answer");
    }
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) {
    reject("Command " + command_ + " ended without an answer");
  }
}

void Responder::resolve(std::string json) {
  if (!sink_) {
    return;
  }
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(true, std::move(json));
}

void Responder::reject(std::string message) {
  if (!sink_) {
    return;
  }
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(false, std::move(message));
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed for this page";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

}  // namespace platform::shell
