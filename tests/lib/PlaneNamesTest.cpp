// The names of images by mode and planes, as the built library gives them,
// and the snprintf-like answer for a buffer too short or none.
#if defined(SGIIMAGE_AVAILABLE)
#include <gtest/gtest.h>

#include <string>

#include "include/sgiimage.h"

namespace {

TEST(PlaneNames, EachModeAndPlaneCount) {
  struct Case {
    int mode, planes;
    const char* name;
  };
  const Case cases[] = {
      {SGI_MODE_GRAY, 1, "gray"},
      {SGI_MODE_GRAY, 2, "gray + alpha"},
      {SGI_MODE_GRAY16, 2, "gray16 + alpha"},
      {SGI_MODE_RGB, 1, "gray"},
      {SGI_MODE_RGB16, 2, "gray16 + alpha"},
      {SGI_MODE_RGB, 3, "RGB"},
      {SGI_MODE_RGB, 4, "RGB + alpha"},
      {SGI_MODE_RGB, 5, "RGB + 2 extra planes"},
      {SGI_MODE_RGB16, 5, "RGB16 + 2 extra planes"},
      {SGI_MODE_RGB16, 32767, "RGB16 + 32764 extra planes"},
      {SGI_MODE_BITMAP, 1, "bitmap"},
      {2, 7, "unknown"},
  };
  for (const Case& c : cases) {
    char text[48];
    const size_t length = sgi_planes_name(c.mode, c.planes, text, sizeof(text));
    EXPECT_STREQ(text, c.name) << c.mode << " " << c.planes;
    EXPECT_EQ(length, std::string(c.name).size());
  }
}

TEST(PlaneNames, ShortBufferIsCutAndTheWholeLengthAnswered) {
  EXPECT_EQ(sgi_planes_name(SGI_MODE_RGB, 5, nullptr, 0), 20u);
  char text[6] = "xxxxx";
  EXPECT_EQ(sgi_planes_name(SGI_MODE_RGB, 5, text, 4), 20u);
  EXPECT_STREQ(text, "RGB");
}

}  // namespace

#endif  // SGIIMAGE_AVAILABLE
