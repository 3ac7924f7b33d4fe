// An image's name by its planes, and its depth by the mode: what readers
// take the planes for (gray, gray and alpha, RGB, RGB and alpha), and the
// planes past those.
#include <cstdio>

#include "include/sgiimage.h"

extern "C" {

size_t sgi_planes_name(int mode, int planes, char* text, size_t size) {
  const bool deep = mode == SGI_MODE_GRAY16 || mode == SGI_MODE_RGB16;
  const bool colour = deep || mode == SGI_MODE_GRAY || mode == SGI_MODE_RGB;
  int length = 0;
  if (!colour || planes < 1) {
    length = std::snprintf(text, size, "%s", sgi_mode_name(mode));
  } else {
    // The module calls every 3-dimensional file RGB; a file's planes say
    // what it holds: 1 gray, 2 gray and alpha, 3 RGB, 4 RGB and alpha.
    const char* const base = planes <= 2 ? (deep ? "gray16" : "gray") : (deep ? "RGB16" : "RGB");
    const int past = planes - (planes <= 2 ? 1 : 3);
    if (past == 0) {
      length = std::snprintf(text, size, "%s", base);
    } else if (past == 1) {
      length = std::snprintf(text, size, "%s + alpha", base);
    } else {
      length = std::snprintf(text, size, "%s + %d extra planes", base, past);
    }
  }
  return length > 0 ? static_cast<size_t>(length) : 0;
}

}  // extern "C"
