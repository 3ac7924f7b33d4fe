// The library's writes: the image checked against what the module takes,
// then written from the caller's memory or the caller's fill callback, by
// path (through an output file put in place on success) or to a descriptor.
#pragma once

#include "include/sgiimage.h"
#include "lib/Files.h"
#include "lib/Outcome.h"

namespace sgiimage {

// fill null: the planes come from image->pixels.
Outcome Write(sgi_module* handle, const FileRef& file, const sgi_image* image,
              const sgi_write_options& options, const sgi_callbacks* callbacks,
              sgi_plane_source fill, void* fillUser);

// Whether Write would take the image with these options, from its size
// alone.
Outcome WriteCheck(sgi_module* handle, const sgi_image* image, const sgi_write_options& options);

}  // namespace sgiimage
