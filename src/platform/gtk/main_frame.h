// What a child view's main frame may request and what it shows when a load ends otherwise: its
// gate held by the engine before any request leaves, the hook told of what the gate stopped, an
// empty page of no origin left for the page it replaced, and a failed load shown by the view's
// own page instead of the engine's.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/internal.h"

namespace platform::gtk {

// A navigation the main frame's page announced: the start of its address, as much of it as the
// web process sends, and the whole address's length.
struct Announced {
  std::string start;
  std::size_t length = 0;
};

// What the web process sent as an announcement: `start` is the whole address up to the bound of
// page_call_limits.h, its first bytes past it. Nothing when the two do not hold together.
std::optional<Announced> announcement(std::string_view start, std::uint64_t length);

// True when `address`, as a navigation decision has it, is the one announced.
bool announces(const Announced& announced, std::string_view address);

// Main thread: what the watch below keeps of a view's main frame.
struct MainFrame {
  bool gate_held = false;
  std::string pending;  // asked before the gate held: loaded once it does
  std::string shown;    // the last address committed under the gate, about: ones aside
  std::string failed;   // the address whose failure the view shows, until another commits
  bool failure_loading = false;
  // The last redirect outside the gate that a navigation decision let go on, for whichever frame.
  std::string redirect_outside;
  // Navigations the main frame's page said it is about to start, oldest first, a few at most.
  std::deque<Announced> announced;
};

// The engine's content rule list for a gate: every top-frame document request is blocked, those
// under the gate's prefixes and about: addresses are let through again, and the stopped addresses
// blocked once more. Case-sensitive throughout, as passes() compares; a text that no address of
// the engine can hold (one with NUL or a character beyond ASCII) has no rule: it has nothing to match.
std::string gate_rules(const MainFrameGate& gate);

// Compiles the gate's rule list into `store_dir` under `name` and adds it to `content`;
// `done(true)` on the main thread once it holds, `done(false)` when it could not be made.
void install_gate(WebKitUserContentManager* content, const std::string& store_dir, const std::string& name,
                  const MainFrameGate& gate, std::function<void(bool)> done);

// Gives the view's pages the engine's navigation events, through which the web-process extension
// announces each navigation of a main frame before the engine asks to decide it.
void announce_navigations(WebKitSettings* settings);

// The main frame announced a navigation to an address of `length` bytes that starts with `start`,
// as announcement() takes them; one that does not hold together is dropped. Only a hint: any page may send it, and the worst a false one
// does is get the page's own refused navigation dropped at its decision.
void note_announced(GtkWebViewImpl& impl, std::string_view start, std::uint64_t length);

// At a navigation decision: true when the main frame announced `address` (its start and length)
// and the gate would stop it. The announcement is used up. Such a navigation can be refused at its
// decision, before the engine stops the page's running loads; unannounced ones are left to the
// gate, which decides on the whole address either way.
bool announced_outside_gate(GtkWebViewImpl& impl, const std::string& address);

// Connects the main frame's load signals of a view that has a gate.
void watch_main_frame(WebKitWebView* view, GtkWebViewImpl& impl);

}  // namespace platform::gtk
