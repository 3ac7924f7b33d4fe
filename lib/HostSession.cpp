#include "lib/HostSession.h"

#include <cerrno>

#include "Sgi/host/HostView.h"
#include "platform/WinFile.h"

namespace sgiimage {

void Prepare(refhost::Host* host, int fd, const sgi_callbacks* callbacks, CallbackFault* fault) {
  host->UseFile(HandleFromDescriptor(fd));
  // Blocks grow in place where they can; large ones are pages of their own
  // (huge pages where the system has them), kept for the next plane or
  // image, so a read faults in few fresh pages. Sanitizer builds keep them
  // on the C heap, where a byte past a block is seen.
  host->faults.moveOnResize = false;
#if !defined(SGIIMAGE_HEAP_BLOCKS)
  host->pagedBlocks = true;
#endif
  // A failing read or write of the module is told by the errno it leaves.
  errno = 0;
  if (callbacks == nullptr || fault == nullptr) return;
  const sgi_callbacks cb = *callbacks;
  if (cb.progress != nullptr) {
    host->onProgress = [cb, fault](int32_t done, int32_t total) {
      if (fault->which == nullptr)
        fault->Guard("progress callback", [&] { cb.progress(cb.user, done, total); });
    };
  }
  // A callback that threw stops the module at its next question.
  host->abortQuery = [cb, fault] {
    if (fault->which != nullptr) return true;
    bool stop = false;
    if (cb.cancel != nullptr &&
        !fault->Guard("cancel callback", [&] { stop = cb.cancel(cb.user) != 0; }))
      return true;
    return stop;
  };
}

Outcome QuickTest(refhost::Host* host, const std::string& name, bool* isSgi) {
  const int16_t code = host->FilterFile();
  *isSgi = code == ResultOk;
  if (code == ResultOk || code == ResultCannotRead || code == ResultEndOfFile) {
    Outcome answer;
    answer.moduleResult = code;  // why the module said no, when it did
    return answer;
  }
  return ModuleFailure(code, "cannot test " + name);
}
void LargestImage(const refhost::Module& module, int* columns, int* rows) {
  const refhost::PropertyList& list = module.properties();
  *columns = list.present ? list.maxWidth : LargestCount;
  *rows = list.present ? list.maxHeight : LargestCount;
}
Outcome CheckLimits(const refhost::Module& module, int64_t columns, int64_t rows,
                    const std::string& what) {
  int maxColumns = 0, maxRows = 0;
  LargestImage(module, &maxColumns, &maxRows);
  if (columns <= maxColumns && rows <= maxRows) return Outcome{};
  return Failure(SGI_ERR_TOO_LARGE,
                 what + ": too large: the image is " + std::to_string(columns) + " x " +
                     std::to_string(rows) + " pixels, larger than the module takes (at most " +
                     std::to_string(maxColumns) + " x " + std::to_string(maxRows) + ")");
}
}  // namespace sgiimage
