// Build-time generator of the product icon. The mark is a rounded square in the brand green with
// an open white ring, a letter-like "С" that reads at small sizes. It is drawn in a 256-unit square
// at any size in pixels, edges smoothed by 4 x 4 supersampling.
//
// usage: selvan_generate_icon OUT.rgba        the default window icon: 256 x 256 raw 8-bit RGBA rows
//        selvan_generate_icon SIZE OUT.png    the icon of the desktop's icon theme, SIZE x SIZE
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The mark at size x size pixels as 8-bit RGBA rows (straight alpha).
std::vector<std::uint8_t> draw(int size) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
  const double scale = static_cast<double>(kSize) / size;
  const double green[3] = {0x1e, 0x6b, 0x52};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int square = 0;
      int ring = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double px = (x + (sx + 0.5) / kSamples) * scale;
          const double py = (y + (sy + 0.5) / kSamples) * scale;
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
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<std::uint8_t>(std::lround(green[c] * (1.0 - white) + 255.0 * white));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * coverage));
    }
  }
  return pixels;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// PNG (ISO/IEC 15948) §5.3: length, type, data, then the CRC-32 of type and data.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG of the rows, each row with filter type 0 (§9.2), the whole deflated at once.
bool png(const std::vector<std::uint8_t>& pixels, int size, std::string& out) {
  std::string raw;
  const std::size_t row = static_cast<std::size_t>(size) * 4;
  for (int y = 0; y < size; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(&pixels[y * row]), row);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return false;
  }
  packed.resize(packed_size);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(size));
  put_u32(header, static_cast<std::uint32_t>(size));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // bit depth 8, RGBA, deflate, filter 0, no interlace
  out = "\x89PNG\r\n\x1a\n";
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", "");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const auto pixels = draw(kSize);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    return out ? 0 : 1;
  }
  const int size = argc == 3 ? std::atoi(argv[1]) : 0;
  if (size < 1 || size > 1024) {
    std::fprintf(stderr, "usage: %s OUT.rgba | %s SIZE OUT.png (SIZE 1 to 1024)\n", argv[0], argv[0]);
    return 2;
  }
  std::string file;
  if (!png(draw(size), size, file)) return 1;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(file.data(), static_cast<std::streamsize>(file.size()));
  return out ? 0 : 1;
}
