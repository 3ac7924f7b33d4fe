// The library's reads, each one whole operation on a file: it opens the
// file, takes the operation lock, drives the module's read and hands the
// planes over, as its request asks.
#pragma once

#include <cstddef>

#include "include/sgiimage.h"
#include "lib/Files.h"
#include "lib/Outcome.h"

namespace sgiimage {

// What the caller asks of a read besides its planes.
struct ReadRequest {
  size_t maxMemory = 0;            // the call's own limit (0: the process's)
  sgi_repairs* repairs = nullptr;  // not null: a strict read, which fills it
};

// The read's start and finish: the image as the module describes it.
Outcome Describe(sgi_module* handle, const FileRef& file, sgi_info* info);

// The module's quick test of the file's first bytes.
Outcome IsSgi(sgi_module* handle, const FileRef& file, int* isSgi);

// Hands each plane to the caller's visitor where the module left it.
Outcome VisitPlanes(sgi_module* handle, const FileRef& file, sgi_plane_visitor visit, void* user,
                    sgi_info* infoOut, const sgi_callbacks* callbacks, const ReadRequest& request);

// The whole image into the caller's memory: given beforehand (ReadInto), or
// chosen by the caller once the image is described (ReadWith).
Outcome ReadInto(sgi_module* handle, const FileRef& file, const sgi_pixels* target, sgi_info* info,
                 const sgi_callbacks* callbacks, const ReadRequest& request);
Outcome ReadWith(sgi_module* handle, const FileRef& file, sgi_choose_target choose, void* user,
                 sgi_info* info, const sgi_callbacks* callbacks, const ReadRequest& request);

}  // namespace sgiimage
