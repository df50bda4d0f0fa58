// How the web views draw: through WebKit's GL compositing, or painted without it. Chosen once at
// start-up from the GL renderer the display offers.
#pragma once

#include <optional>
#include <string>

namespace platform::gtk {

enum class Compositing {
  WebKitDefault,  // WebKit's own policy: page layers composited through GL
  Off,            // every view painted on the CPU, no GL compositing
};

// The choice for the display's GL renderer (its GL_RENDERER string), or for a display without GL.
//
// A software rasteriser (Mesa's llvmpipe or softpipe, SwiftShader, Windows' basic render driver
// under WSL) runs GL on the CPU: compositing then costs each web process some 80 MiB and draws the
// animated Liquid scenes at a few frames a second, while the same views painted without it take a
// third of the memory and draw those scenes several times faster. What only compositing draws is
// the backdrop blur behind the glass panels; without it they stay translucent. On a GPU WebKit's
// own policy stays. Without GL WebKit cannot composite at all, so the views are painted.
Compositing compositing_for(const std::optional<std::string>& gl_renderer);

// Main thread, after GTK is initialised: the GL_RENDERER string of a GL context that GDK creates
// on the default display, or nullopt when the display gives none.
std::optional<std::string> display_gl_renderer();

}  // namespace platform::gtk
