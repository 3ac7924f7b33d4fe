/*
 * Rewrites a raster's planes in place, either into another channel layout or into another sample
 * depth, and counts the 16-bit samples that would change on their way through the module. A layout
 * change is settled first by TargetPlanes, which answers the plane count or a refusal;
 * ConvertChannels then builds the new planes beside the old ones. A depth change looks each sample
 * up in a table worked out once per call. Planes are byte vectors, so 16-bit samples take two
 * bytes each in host order, and bits, maxval and planes must be kept in step with them.
 */
#include "tools/sgitool/Convert.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "include/sgiimage.h"

namespace sgitool {

namespace {

using Plane = std::vector<uint8_t>;

// Keep names no layout of its own and gives 0; TargetPlanes deals with Keep before it calls this.
uint32_t PlanesOf(Channels channels) {
  switch (channels) {
    case Channels::Gray:
      return 1;
    case Channels::GrayAlpha:
      return 2;
    case Channels::Rgb:
      return 3;
    case Channels::Rgba:
      return 4;
    case Channels::Keep:
      break;
  }
  return 0;
}

// The range check guards the array index: 2 planes give names[1], "gray+alpha", while 0 or 5
// planes get the general word.
const char* LayoutName(uint32_t planes) {
  static const char* const names[] = {"gray", "gray+alpha", "RGB", "RGBA"};
  return planes >= 1 && planes <= 4 ? names[planes - 1] : "multi-plane";
}

// Where there is alpha it is the last plane, so planes - 1 is both its index and the plane count
// without it.
bool HasAlpha(uint32_t planes) {
  return planes == 2 || planes == 4;
}

// Opaque means the raster's own maxval, not the largest value the type holds: with a maxval of
// 100, each alpha sample is 100.
Plane OpaquePlane(const Raster& raster) {
  const size_t count = size_t{raster.width} * raster.height;
  if (raster.bits != 16) return Plane(count, static_cast<uint8_t>(raster.maxval));
  Plane plane(count * 2);
  const auto v = static_cast<uint16_t>(raster.maxval);
  uint8_t* out = plane.data();
  for (size_t i = 0; i < count; ++i, out += 2) std::memcpy(out, &v, 2);
  return plane;
}

// (299 R + 587 G + 114 B + 500) / 1000: the weights sum to 1000, so a gray
// pixel keeps its value and the result never exceeds maxval.
template <typename Sample>
void Luma(const uint8_t* r, const uint8_t* g, const uint8_t* b, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    Sample sr, sg, sb;
    std::memcpy(&sr, r + i * sizeof(Sample), sizeof(Sample));
    std::memcpy(&sg, g + i * sizeof(Sample), sizeof(Sample));
    std::memcpy(&sb, b + i * sizeof(Sample), sizeof(Sample));
    // The largest sum, 1000 * 65535 + 500, fits 32 bits, so no wider type is needed. Pure red at
    // 255 gives (76245 + 500) / 1000 = 76.
    const auto y = static_cast<Sample>((299u * sr + 587u * sg + 114u * sb + 500u) / 1000u);
    std::memcpy(out + i * sizeof(Sample), &y, sizeof(Sample));
  }
}

// Reads planes 0 to 2, so the caller must have made sure of at least three; ConvertChannels calls
// it for colour sources only.
Plane LumaPlane(const Raster& raster) {
  const size_t count = size_t{raster.width} * raster.height;
  Plane plane(raster.PlaneBytes());
  if (raster.bits == 16) {
    Luma<uint16_t>(raster.plane[0].data(), raster.plane[1].data(), raster.plane[2].data(), count,
                   plane.data());
  } else {
    Luma<uint8_t>(raster.plane[0].data(), raster.plane[1].data(), raster.plane[2].data(), count,
                  plane.data());
  }
  return plane;
}

// Decides the layout; false with the reason when it is refused.
bool TargetPlanes(uint32_t from, Channels channels, bool dropAlpha, uint32_t* to,
                  std::string* why) {
  if (channels == Channels::Keep) {
    // Without dropAlpha such an image passes through Keep with its plane count unchanged.
    if (from > 4 && dropAlpha) {
      *why = "the image has " + std::to_string(from) +
             " planes, and which of them is alpha is not known, so none is dropped";
      return false;
    }
    *to = dropAlpha && HasAlpha(from) ? from - 1 : from;
    return true;
  }
  *to = PlanesOf(channels);
  if (from < 1 || from > 4) {
    *why = "the image has " + std::to_string(from) + " planes; only gray, gray+alpha, RGB and " +
           "RGBA images can be turned into " + LayoutName(*to);
    return false;
  }
  // Tested before the check on losing alpha, because here the request contradicts itself whatever
  // the source holds.
  if (dropAlpha && HasAlpha(*to)) {
    *why = std::string("--drop-alpha contradicts ") + LayoutName(*to) + " output, which has alpha";
    return false;
  }
  // Alpha is never lost silently: RGBA to gray needs --drop-alpha, while RGB to gray does not.
  if (HasAlpha(from) && !HasAlpha(*to) && !dropAlpha) {
    *why = std::string("the image is ") + LayoutName(from) + " and " + LayoutName(*to) +
           " has no alpha plane; --drop-alpha drops it";
    return false;
  }
  return true;
}

}  // namespace

bool ConvertChannels(Raster* raster, Channels channels, bool dropAlpha, std::string* why) {
  const uint32_t from = raster->planes;
  uint32_t to = 0;
  if (!TargetPlanes(from, channels, dropAlpha, &to, why)) return false;
  // From one to four planes the count alone fixes the layout, so equal counts leave nothing to do.
  if (to == from) return true;
  if (channels == Channels::Keep) {  // only the alpha plane goes
    // Keep changes the count only for 2 or 4 planes with dropAlpha set, so the last plane is the
    // alpha plane.
    raster->plane.pop_back();
    raster->planes = to;
    return true;
  }
  try {
    // The new planes are moved into the raster only once all of them exist, so running out of
    // memory leaves the raster as it was.
    std::vector<Plane> planes;
    planes.reserve(to);
    const bool fromColour = from >= 3;
    if (to <= 2) {
      planes.push_back(fromColour ? LumaPlane(*raster) : raster->plane[0]);
    } else if (fromColour) {
      for (uint32_t c = 0; c < 3; ++c) planes.push_back(raster->plane[c]);
    } else {
      for (uint32_t c = 0; c < 3; ++c) planes.push_back(raster->plane[0]);
    }
    if (HasAlpha(to)) {
      // Gray+alpha to RGBA carries plane 1 over as the new plane 3; a source without alpha gets an
      // opaque plane.
      planes.push_back(HasAlpha(from) ? raster->plane[from - 1] : OpaquePlane(*raster));
    }
    raster->plane = std::move(planes);
    raster->planes = to;
  } catch (const std::bad_alloc&) {
    *why = "not enough memory to convert the image to " + std::string(LayoutName(to));
    return false;
  }
  return true;
}

bool ConvertDepth(Raster* raster, int bits, std::string* why) {
  if (bits != 8 && bits != 16) {
    *why = "a depth of " + std::to_string(bits) + " bits is not possible; 8 or 16 are";
    return false;
  }
  if (bits == raster->bits) return true;
  const size_t count = size_t{raster->width} * raster->height;
  // A maxval of 0 would divide by zero below, so it counts as 1.
  const uint32_t m = raster->maxval == 0 ? 1 : raster->maxval;
  try {
    if (bits == 16) {
      uint16_t table[256];
      for (uint32_t v = 0; v < 256; ++v) {
        // Adding m / 2 rounds to nearest: with a maxval of 255, sample 1 gives (65535 + 127) / 255
        // = 257. Samples at or above maxval become full scale.
        table[v] = v >= m ? 65535 : static_cast<uint16_t>((v * 65535u + m / 2) / m);
      }
      for (Plane& plane : raster->plane) {
        Plane wide(count * 2);
        for (size_t i = 0; i < count; ++i) std::memcpy(&wide[i * 2], &table[plane[i]], 2);
        plane = std::move(wide);
      }
      raster->maxval = 65535;
    } else {
      // Filled with 255 beforehand, so samples at or above maxval come out as full scale; the loop
      // sets only those below it. With a maxval of 65535, 32768 gives (8355840 + 32767) / 65535 =
      // 128.
      std::vector<uint8_t> table(65536, 255);
      for (uint32_t v = 0; v < m && v < 65536; ++v) {
        table[v] = static_cast<uint8_t>((uint64_t{v} * 255u + m / 2) / m);
      }
      for (Plane& plane : raster->plane) {
        Plane narrow(count);
        for (size_t i = 0; i < count; ++i) {
          uint16_t v;
          std::memcpy(&v, &plane[i * 2], 2);
          narrow[i] = table[v];
        }
        plane = std::move(narrow);
      }
      raster->maxval = 255;
    }
  } catch (const std::bad_alloc&) {
    *why = "not enough memory to convert the image to " + std::to_string(bits) + " bits";
    return false;
  }
  raster->bits = bits;
  return true;
}

uint64_t CountInexact16(const Raster& raster) {
  if (raster.bits != 16) return 0;
  const size_t count = size_t{raster.width} * raster.height;
  uint64_t total = 0;
  for (const Plane& plane : raster.plane) {
    // The planes hold 16-bit words in host order, aligned as vectors are.
    total += sgi_count_changed16(reinterpret_cast<const uint16_t*>(plane.data()), count,
                                 raster.maxval == 0 ? 1 : raster.maxval);
  }
  return total;
}

}  // namespace sgitool
