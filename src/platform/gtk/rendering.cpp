#include "platform/gtk/rendering.h"

// libepoxy is GDK's own GL loader: its glGetString resolves in the context GDK made current.
#include <epoxy/gl.h>
#include <gtk/gtk.h>
#include <malloc.h>  // malloc_trim (glibc)

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/text/ascii.h"

namespace platform::gtk {

Compositing compositing_for(const std::optional<std::string>& gl_renderer) {
  if (!gl_renderer) return Compositing::Off;
  // Renderer strings of the CPU rasterisers, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe",
  // "Software Rasterizer" (Mesa's classic swrast), "Google SwiftShader", "D3D12 (Microsoft Basic
  // Render Driver)"; zink over lavapipe names llvmpipe too.
  static constexpr std::array<std::string_view, 6> kSoftware = {
      "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "basic render driver"};
  std::string renderer = *gl_renderer;
  std::transform(renderer.begin(), renderer.end(), renderer.begin(), platform::text::ascii_lower);
  const bool software = std::any_of(kSoftware.begin(), kSoftware.end(), [&](std::string_view name) {
    return renderer.find(name) != std::string::npos;
  });
  return software ? Compositing::Off : Compositing::WebKitDefault;
}

std::optional<std::string> display_gl_renderer() {
  if (gdk_display_get_default() == nullptr) return std::nullopt;
  // A bare, never shown toplevel of the default display (no GtkWindow: no style or theme work).
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 1;
  attributes.height = 1;
  GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
  std::optional<std::string> renderer;
  GError* error = nullptr;
  GdkGLContext* context = window != nullptr ? gdk_window_create_gl_context(window, &error) : nullptr;
  if (context != nullptr && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    if (const GLubyte* text = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(text);
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (context != nullptr) g_object_unref(context);
  if (window != nullptr) gdk_window_destroy(window);
  // The driver frees what it set up for the context, but the freed heap would stay with the
  // process for its whole life; the probe gives it back (some 2-3 MiB with Mesa).
  malloc_trim(0);
  return renderer;
}

}  // namespace platform::gtk
