// The C interface: each entry point names its file by path or by
// descriptor and runs one of the library's operations on it, so that nothing
// is thrown past it.
#include <cstddef>

#include "include/sgiimage.h"
#include "lib/CallGuard.h"
#include "lib/Files.h"
#include "lib/ReadOperation.h"
#include "lib/WriteOperation.h"

namespace sgiimage {

namespace {

// Runs body on the file path names; a null path is refused.
template <typename Body>
sgi_status OnPath(sgi_error* error, const char* path, Body body) {
  // The null check and body both run inside Run, so a refusal and an exception thrown while its
  // message is built both end up in error as a status. FileRef keeps only the pointer, so the
  // caller's path must stay valid until the call returns.
  return Run(error, [&] {
    // A null path cannot go further: in a FileRef it means "use fd", and fd is still -1 here, so
    // Descriptor::OpenForReading would complain about descriptor -1 instead of the path.
    if (path == nullptr) return Failure(SGI_ERR_ARGUMENT, "the path is null");
    FileRef file;
    file.path = path;
    return body(file);
  });
}

// Runs body on the caller's descriptor fd.
template <typename Body>
sgi_status OnDescriptor(sgi_error* error, int fd, Body body) {
  // Leaving path null is what marks the FileRef as a descriptor. A negative fd is not tested here;
  // Descriptor::Use is the place that turns one down.
  return Run(error, [&] {
    FileRef file;
    file.fd = fd;
    return body(file);
  });
}

// Null options leave the ReadRequest at its own defaults. The fields are copied one by one, so a
// field added to sgi_read_options has no effect until it is copied here too.
ReadRequest RequestOf(const sgi_read_options* options) {
  ReadRequest request;
  if (options != nullptr) {
    request.maxMemory = options->max_memory;
    request.repairs = options->repairs;
  }
  return request;
}

// Null options become a zeroed struct, so zero has to remain a usable default for each field of
// sgi_write_options. The result is a copy, which lets callers pass the address of a local.
sgi_write_options OptionsOf(const sgi_write_options* options) {
  return options != nullptr ? *options : sgi_write_options{};
}

// The fields other than storage are zero, just as OptionsOf makes them for null options, so the
// short write calls and the _ex calls start from the same defaults. The storage value is passed on
// unchecked.
sgi_write_options StorageOnly(int storage) {
  sgi_write_options options{};
  options.storage = storage;
  return options;
}

// A write from the caller's fill callback, refused before its file is
// looked at when there is none.
template <typename On>
sgi_status WriteFilled(sgi_error* error, sgi_plane_source fill, On on) {
  // sgi_write_ex hands Write a null source to mean that there is no callback. A null fill let
  // through here would look the same to Write as that plain write, and the caller's mistake would
  // go unreported.
  if (fill == nullptr) {
    return Run(error, [] { return Failure(SGI_ERR_ARGUMENT, "no plane source"); });
  }
  // No Run is needed around on: it calls OnPath or OnDescriptor, which bring their own. Because
  // the source is tested first, a call with both a null source and a null path reports the missing
  // source.
  return on();
}

}  // namespace

}  // namespace sgiimage

using namespace sgiimage;

extern "C" {

// Counts tightly packed samples, with no padding between rows: 640 x 480 pixels, 3 planes and
// depth 16 give 2 * 640 * 480 * 3 = 1843200. Zero stands for both a bad argument and a size that
// does not fit, so callers must test for it before allocating. The library's own limits on columns
// and rows are not applied here.
size_t sgi_image_bytes(int columns, int rows, int planes, int depth) {
  if (columns < 1 || rows < 1 || planes < 1 || (depth != 8 && depth != 16)) return 0;
  size_t bytes = static_cast<size_t>(depth / 8);
  for (const int n : {columns, rows, planes}) {
    // The counts are at least 1 by now, so the cast to size_t keeps their value. With a 32-bit
    // size_t, 65535 x 65535 at depth 8 still fits (4294836225), while 3 planes of it overflow and
    // give 0.
    if (__builtin_mul_overflow(bytes, static_cast<size_t>(n), &bytes)) return 0;
  }
  return bytes;
}

sgi_status sgi_is_sgi(sgi_module* module, const char* path, int* is_sgi, sgi_error* error) {
  // Capturing by reference is sound because OnPath calls the body before it returns. The body gets
  // no error argument: it returns an Outcome, and Run does the reporting.
  return OnPath(error, path, [&](const FileRef& file) { return IsSgi(module, file, is_sgi); });
}

sgi_status sgi_is_sgi_fd(sgi_module* module, int fd, int* is_sgi, sgi_error* error) {
  return OnDescriptor(error, fd, [&](const FileRef& file) { return IsSgi(module, file, is_sgi); });
}

sgi_status sgi_describe(sgi_module* module, const char* path, sgi_info* info, sgi_error* error) {
  return OnPath(error, path, [&](const FileRef& file) { return Describe(module, file, info); });
}

sgi_status sgi_describe_fd(sgi_module* module, int fd, sgi_info* info, sgi_error* error) {
  return OnDescriptor(error, fd, [&](const FileRef& file) { return Describe(module, file, info); });
}

sgi_status sgi_read(sgi_module* module, const char* path, const sgi_pixels* target, sgi_info* info,
                    const sgi_callbacks* callbacks, sgi_error* error) {
  // Passing null options gives the request defaults of RequestOf. There is no Run at this level
  // since the _ex call has one; the other short read calls forward in the same way.
  return sgi_read_ex(module, path, target, info, nullptr, callbacks, error);
}

sgi_status sgi_read_fd(sgi_module* module, int fd, const sgi_pixels* target, sgi_info* info,
                       const sgi_callbacks* callbacks, sgi_error* error) {
  return sgi_read_ex_fd(module, fd, target, info, nullptr, callbacks, error);
}

sgi_status sgi_read_with(sgi_module* module, const char* path, sgi_choose_target choose,
                         void* choose_user, sgi_info* info, const sgi_callbacks* callbacks,
                         sgi_error* error) {
  return sgi_read_with_ex(module, path, choose, choose_user, info, nullptr, callbacks, error);
}

sgi_status sgi_read_with_fd(sgi_module* module, int fd, sgi_choose_target choose, void* choose_user,
                            sgi_info* info, const sgi_callbacks* callbacks, sgi_error* error) {
  return sgi_read_with_ex_fd(module, fd, choose, choose_user, info, nullptr, callbacks, error);
}

sgi_status sgi_read_planes(sgi_module* module, const char* path, sgi_plane_visitor visit,
                           void* visit_user, sgi_info* info, const sgi_callbacks* callbacks,
                           sgi_error* error) {
  return sgi_read_planes_ex(module, path, visit, visit_user, info, nullptr, callbacks, error);
}

sgi_status sgi_read_planes_fd(sgi_module* module, int fd, sgi_plane_visitor visit, void* visit_user,
                              sgi_info* info, const sgi_callbacks* callbacks, sgi_error* error) {
  return sgi_read_planes_ex_fd(module, fd, visit, visit_user, info, nullptr, callbacks, error);
}

sgi_status sgi_read_ex(sgi_module* module, const char* path, const sgi_pixels* target,
                       sgi_info* info, const sgi_read_options* options,
                       const sgi_callbacks* callbacks, sgi_error* error) {
  return OnPath(error, path, [&](const FileRef& file) {
    // The options are turned into a request inside the guarded body, so a null path is refused
    // before they are looked at. The descriptor twin below must pass the same arguments, or the
    // two ways of naming a file drift apart.
    return ReadInto(module, file, target, info, callbacks, RequestOf(options));
  });
}

sgi_status sgi_read_ex_fd(sgi_module* module, int fd, const sgi_pixels* target, sgi_info* info,
                          const sgi_read_options* options, const sgi_callbacks* callbacks,
                          sgi_error* error) {
  return OnDescriptor(error, fd, [&](const FileRef& file) {
    return ReadInto(module, file, target, info, callbacks, RequestOf(options));
  });
}

sgi_status sgi_read_with_ex(sgi_module* module, const char* path, sgi_choose_target choose,
                            void* choose_user, sgi_info* info, const sgi_read_options* options,
                            const sgi_callbacks* callbacks, sgi_error* error) {
  return OnPath(error, path, [&](const FileRef& file) {
    return ReadWith(module, file, choose, choose_user, info, callbacks, RequestOf(options));
  });
}

sgi_status sgi_read_with_ex_fd(sgi_module* module, int fd, sgi_choose_target choose,
                               void* choose_user, sgi_info* info, const sgi_read_options* options,
                               const sgi_callbacks* callbacks, sgi_error* error) {
  return OnDescriptor(error, fd, [&](const FileRef& file) {
    return ReadWith(module, file, choose, choose_user, info, callbacks, RequestOf(options));
  });
}

sgi_status sgi_read_planes_ex(sgi_module* module, const char* path, sgi_plane_visitor visit,
                              void* visit_user, sgi_info* info, const sgi_read_options* options,
                              const sgi_callbacks* callbacks, sgi_error* error) {
  return OnPath(error, path, [&](const FileRef& file) {
    return VisitPlanes(module, file, visit, visit_user, info, callbacks, RequestOf(options));
  });
}

sgi_status sgi_read_planes_ex_fd(sgi_module* module, int fd, sgi_plane_visitor visit,
                                 void* visit_user, sgi_info* info, const sgi_read_options* options,
                                 const sgi_callbacks* callbacks, sgi_error* error) {
  return OnDescriptor(error, fd, [&](const FileRef& file) {
    return VisitPlanes(module, file, visit, visit_user, info, callbacks, RequestOf(options));
  });
}

sgi_status sgi_write(sgi_module* module, const char* path, const sgi_image* image, int storage,
                     const sgi_callbacks* callbacks, sgi_error* error) {
  // A local is enough for the options: sgi_write_ex copies them through OptionsOf, and the call
  // has finished by the time this function returns.
  const sgi_write_options options = StorageOnly(storage);
  return sgi_write_ex(module, path, image, &options, callbacks, error);
}

sgi_status sgi_write_fd(sgi_module* module, int fd, const sgi_image* image, int storage,
                        const sgi_callbacks* callbacks, sgi_error* error) {
  const sgi_write_options options = StorageOnly(storage);
  return sgi_write_ex_fd(module, fd, image, &options, callbacks, error);
}

sgi_status sgi_write_planes(sgi_module* module, const char* path, const sgi_image* image,
                            sgi_plane_source fill, void* fill_user, int storage,
                            const sgi_callbacks* callbacks, sgi_error* error) {
  const sgi_write_options options = StorageOnly(storage);
  return sgi_write_planes_ex(module, path, image, fill, fill_user, &options, callbacks, error);
}

sgi_status sgi_write_planes_fd(sgi_module* module, int fd, const sgi_image* image,
                               sgi_plane_source fill, void* fill_user, int storage,
                               const sgi_callbacks* callbacks, sgi_error* error) {
  const sgi_write_options options = StorageOnly(storage);
  return sgi_write_planes_ex_fd(module, fd, image, fill, fill_user, &options, callbacks, error);
}

sgi_status sgi_write_ex(sgi_module* module, const char* path, const sgi_image* image,
                        const sgi_write_options* options, const sgi_callbacks* callbacks,
                        sgi_error* error) {
  return OnPath(error, path, [&](const FileRef& file) {
    // The two nulls are the fill callback and its user pointer. They are what separates this write
    // from sgi_write_planes_ex, which calls the same Write with both set.
    return Write(module, file, image, OptionsOf(options), callbacks, nullptr, nullptr);
  });
}

sgi_status sgi_write_ex_fd(sgi_module* module, int fd, const sgi_image* image,
                           const sgi_write_options* options, const sgi_callbacks* callbacks,
                           sgi_error* error) {
  return OnDescriptor(error, fd, [&](const FileRef& file) {
    return Write(module, file, image, OptionsOf(options), callbacks, nullptr, nullptr);
  });
}

sgi_status sgi_write_planes_ex(sgi_module* module, const char* path, const sgi_image* image,
                               sgi_plane_source fill, void* fill_user,
                               const sgi_write_options* options, const sgi_callbacks* callbacks,
                               sgi_error* error) {
  return WriteFilled(error, fill, [&] {
    // The nesting fixes the order of the checks: first the source, then the path, then Write. Only
    // one Run is entered on either way through, so error is reported to once.
    return OnPath(error, path, [&](const FileRef& file) {
      return Write(module, file, image, OptionsOf(options), callbacks, fill, fill_user);
    });
  });
}

sgi_status sgi_write_planes_ex_fd(sgi_module* module, int fd, const sgi_image* image,
                                  sgi_plane_source fill, void* fill_user,
                                  const sgi_write_options* options, const sgi_callbacks* callbacks,
                                  sgi_error* error) {
  return WriteFilled(error, fill, [&] {
    return OnDescriptor(error, fd, [&](const FileRef& file) {
      return Write(module, file, image, OptionsOf(options), callbacks, fill, fill_user);
    });
  });
}

sgi_status sgi_write_check(sgi_module* module, const sgi_image* image,
                           const sgi_write_options* options, sgi_error* error) {
  // There is no file to name, so Run is called directly. The options pass through OptionsOf as
  // they do for a real write, so null means the same defaults in both.
  return Run(error, [&] { return WriteCheck(module, image, OptionsOf(options)); });
}

}  // extern "C"
