// Which web views give up GL compositing: those on a display whose GL renders on the CPU, or that
// has no GL at all; a GPU keeps WebKit's own policy. The renderer strings are those the drivers
// report as GL_RENDERER.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/gtk/rendering.h"

namespace {

using platform::gtk::Compositing;
using platform::gtk::compositing_for;

TEST(Rendering, CpuRasterisersAndDisplaysWithoutGlPaintWithoutCompositing) {
  struct Case {
    std::optional<std::string> renderer;
    Compositing expected;
  };
  const Case cases[] = {
      {std::nullopt, Compositing::Off},
      {"llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::Off},
      {"softpipe", Compositing::Off},
      {"Software Rasterizer", Compositing::Off},
      {"Mesa X11 swrast", Compositing::Off},
      {"Google SwiftShader", Compositing::Off},
      {"D3D12 (Microsoft Basic Render Driver)", Compositing::Off},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", Compositing::Off},
      {"LLVMPIPE (LLVM 17.0.6, 128 bits)", Compositing::Off},
      // GPUs, some of them naming LLVM as their shader compiler.
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", Compositing::WebKitDefault},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Compositing::WebKitDefault},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", Compositing::WebKitDefault},
      {"D3D12 (NVIDIA GeForce RTX 3060)", Compositing::WebKitDefault},
      {"virgl (Intel(R) UHD Graphics 620 (KBL GT2))", Compositing::WebKitDefault},
      {"", Compositing::WebKitDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.renderer.value_or("(no GL)"));
    EXPECT_EQ(compositing_for(c.renderer), c.expected);
  }
}

}  // namespace
