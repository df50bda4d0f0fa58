/*
 * Implements the one-shot answer of a page call, the shell's rejection texts and the main-frame
 * gate check. A Responder keeps its command name and sink in a heap State, so a moved-from
 * responder holds null and stays silent. The first answer takes the sink under the mutex, and a
 * responder destroyed or overwritten while still holding it rejects its call.
 */
#include "platform/shell/shell.h"

#include <algorithm>

#include "platform/shell/page_call_limits.h"

namespace platform::shell {

Responder::Responder(std::string command, Sink sink) : state_(std::make_unique<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (state_ != nullptr) {
      // The replaced call still owns its sink, so it is rejected here before the other responder's
      // state takes its place.
      answer(false, "Command " + state_->command + " ended without an answer");
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ != nullptr) {
    answer(false, "Command " + state_->command + " ended without an answer");
  }
}

void Responder::resolve(std::string json) { answer(true, std::move(json)); }

void Responder::reject(std::string message) { answer(false, std::move(message)); }

bool Responder::answered() const {
  if (state_ == nullptr) {
    return true;
  }
  std::lock_guard lock(state_->mutex);
  return !state_->sink;
}

void Responder::answer(bool ok, std::string payload) {
  if (state_ == nullptr) {
    return;
  }
  Sink sink;
  {
    // Several threads may race to answer; the first one takes the sink, the rest find it empty.
    std::lock_guard lock(state_->mutex);
    sink = std::move(state_->sink);
    // A moved-from std::function is not promised empty, and answered() relies on emptiness to tell
    // the call was answered.
    state_->sink = nullptr;
  }
  if (sink) {
    sink(ok, std::move(payload));
  }
}

std::string refusal_text(std::string_view command) {
  // The buffer fits the longest refusal, since a name over 256 bytes gets the fixed overlong text
  // instead of being copied.
  char text[SELVAN_REFUSAL_SIZE];
  return std::string(text, selvan_refusal_text(command.data(), command.size(), text));
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}

bool MainFrameGate::passes(std::string_view address) const {
  // This check comes first, so an about: address passes even when it is listed in stopped.
  if (address.substr(0, 6) == "about:") return true;
  if (std::find(stopped.begin(), stopped.end(), address) != stopped.end()) return false;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [address](const std::string& prefix) { return address.substr(0, prefix.size()) == prefix; });
}

}  // namespace platform::shell
