/*
 * Implements the shell page's update commands over the shared `Updates` slot, an optional offer
 * guarded by a mutex. Check fills the slot from a background task, open reads its download
 * address, and dismiss empties it. Every branch ends in exactly one resolve or reject.
 */
#include "updates/commands.h"

#include <utility>

#include "platform/json/json.h"

namespace updates {

void desktop_check_update(std::string_view caller_label, std::shared_ptr<Updates> updates, bool production,
                          platform::semver::Version version, platform::pool::Runtime& runtime,
                          ResizePanes resize_panes, platform::shell::Responder responder, CheckFn check) {
  // The stored offer is left untouched here.
  if (caller_label != kShellLabel || !production) {
    responder.resolve("null");
    return;
  }
  if (!check) {
    check = [](bool windows, const platform::semver::Version& current) { return ::updates::check(windows, current); };
  }
  // No lock is held while the check runs; the worker is free until the answer comes back.
  runtime.spawn_blocking(
      [check = std::move(check), version = std::move(version)] { return check(false, version); },
      [updates = std::move(updates), resize_panes = std::move(resize_panes),
       responder = std::move(responder)](std::optional<std::optional<Offer>> result) mutable {
        // An outer empty means the task itself failed. An inner empty means the check found no
        // offer.
        if (!result || !*result) {
          responder.resolve("null");  // a failed task or no offer: an earlier offer stays
          return;
        }
        // The label is copied before the offer is moved into the slot, because the answer is sent
        // after the lock is gone.
        const std::string label = (*result)->label;
        {
          auto guard = updates->lock();
          // With a poisoned lock nothing is stored, the panes are not laid out again, and the
          // answer is null.
          if (!guard) {
            responder.resolve("null");
            return;
          }
          **guard = std::move(**result);
        }
        if (resize_panes) resize_panes();
        // The answer is a JSON string: label 1.3.2 (57) is sent as "1.3.2 (57)" in quotes.
        responder.resolve(platform::json::quote(label));
      });
}

void desktop_open_update(std::string_view caller_label, Updates& updates, const OpenUrl& open_url,
                         platform::shell::Responder responder) {
  // Unlike the other two commands, a caller other than "shell" gets a rejection here, not null.
  if (caller_label != kShellLabel) return responder.reject(std::string(kOpenFailed));
  std::string address;
  {
    auto guard = updates.lock();
    if (!guard || !(*guard)->has_value()) return responder.reject(std::string(kOpenFailed));
    // The address is copied so the opener runs without the mutex held.
    address = (**guard)->download_url.href();
  }
  if (!open_url || !open_url(address)) return responder.reject(std::string(kOpenFailed));
  responder.resolve("null");
}

void desktop_dismiss_update(std::string_view caller_label, Updates& updates, const ResizePanes& resize_panes,
                            platform::shell::Responder responder) {
  if (caller_label != kShellLabel) return responder.resolve("null");
  {
    auto guard = updates.lock();
    // A poisoned lock leaves any offer stored, yet the panes are still laid out again and null is
    // answered.
    if (guard) (*guard)->reset();
  }
  if (resize_panes) resize_panes();
  responder.resolve("null");
}

}  // namespace updates
