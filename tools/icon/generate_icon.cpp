// Build-time generator of the default window icon: 256 x 256 pixels as raw 8-bit RGBA rows. The
// mark is a rounded square in the brand green with an open white ring, a letter-like "С" that
// reads at small sizes. Edges are smoothed by 4 x 4 supersampling.
//
// usage: selvan_generate_icon OUT.rgba
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kSize = 256;
constexpr int kSamples = 4;

bool in_rounded_square(double x, double y) {
  constexpr double inset = 8.0;
  constexpr double radius = 56.0;
  const double lo = inset + radius;
  const double hi = kSize - inset - radius;
  const double cx = x < lo ? lo : (x > hi ? hi : x);
  const double cy = y < lo ? lo : (y > hi ? hi : y);
  if (x < inset || y < inset || x > kSize - inset || y > kSize - inset) {
    return false;
  }
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

bool in_ring(double x, double y) {
  const double dx = x - 128.0;
  const double dy = y - 128.0;
  const double r = std::sqrt(dx * dx + dy * dy);
  if (r < 54.0 || r > 84.0) {
    return false;
  }
  // The opening faces right: a 70-degree gap centred on the positive x axis.
  const double angle = std::atan2(dy, dx) * 180.0 / 3.14159265358979323846;
  return std::fabs(angle) > 35.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.rgba\n", argv[0]);
    return 2;
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kSize) * kSize * 4);
  const double green[3] = {0x1e, 0x6b, 0x52};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int square = 0;
      int ring = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = x + (sx + 0.5) / kSamples;
          const double py = y + (sy + 0.5) / kSamples;
          if (in_rounded_square(px, py)) {
            ++square;
            if (in_ring(px, py)) {
              ++ring;
            }
          }
        }
      }
      const double coverage = static_cast<double>(square) / (kSamples * kSamples);
      const double white = square == 0 ? 0.0 : static_cast<double>(ring) / square;
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * kSize + x) * 4];
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<std::uint8_t>(std::lround(green[c] * (1.0 - white) + 255.0 * white));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * coverage));
    }
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
  return out ? 0 : 1;
}
