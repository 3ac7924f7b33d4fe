#include "host/RefHost.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "platform/WinFile.h"
#endif

namespace refhost {

namespace {

#if defined(_WIN32)
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
#endif

// The host whose call is in progress on this thread. The routines of the
// parameter block are plain C functions, so they find their host here; the
// module calls them only from the thread that called it, so hosts on
// several threads (each driving a module instance of its own) do not meet.
thread_local Host* activeHost = nullptr;

// A handle is the address of the cell that opens this record. `size` is
// what the module last asked for (sizeOf answers it); `capacity` is what the
// block can hold without moving.
struct HandleRecord {
  // Must stay the first member: a handle is the address of this field, and RecordOf casts it
  // straight back to the record.
  void* block;
  uint32_t size;
  size_t capacity;
  bool mapped;  // a large block of pages of its own, else the C heap's
};

#if !defined(_WIN32)
// A descriptor travels as the file handle itself, so descriptor 0 (when the
// standard input is closed) would reach the module as a null handle. Files
// the host opens are moved to 3 or above.
int KeepAboveStandardStreams(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // Picks the lowest free descriptor from 3 up and sets close-on-exec, which a plain dup would
  // lose. If it fails, moved is -1 and the callers see a failed open.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}
#endif

HandleRecord* RecordOf(HostHandle handle) {
  return reinterpret_cast<HandleRecord*>(handle);
}

// Large blocks (planes, packed data) are mapped pages of their own, in whole
// huge pages where the system offers transparent huge pages, so that a
// fresh plane faults in a few large pages rather than thousands of small
// ones; they grow by remapping, without a copy. A released large block is
// kept for the next large request of this process (the next plane or file
// of a batch), up to a bound. What the module sees is unchanged: a block of
// at least the size asked for, sizeOf the size last asked for.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REFHOST_HEAP_ONLY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro, Clang through __has_feature above.
#define REFHOST_HEAP_ONLY 1
#endif

// Under AddressSanitizer every block comes from the C heap, so that a byte
// past a block is caught there.
#if defined(__linux__) && !defined(REFHOST_HEAP_ONLY)
constexpr size_t LargeBlock = size_t{1} << 20;
constexpr size_t HugePage = size_t{2} << 20;
constexpr size_t KeptBlocks = 4;
// Both bounds apply. Four blocks of 256 MiB just fit; a 2 GiB block is never kept.
constexpr size_t KeptBytesLimit = size_t{1} << 30;

struct KeptBlock {
  void* block;
  size_t capacity;
};
// Guards the three variables below. Entries 0 to keptCount - 1 are in use, and keptBytes is the
// sum of their capacities.
std::mutex keptMutex;
KeptBlock kept[KeptBlocks];
size_t keptCount = 0;
size_t keptBytes = 0;

size_t MappedCapacity(size_t size) {
  // Rounds up to whole huge pages: 3 MiB becomes 4 MiB, and exactly 2 MiB stays 2 MiB.
  return (size + HugePage - 1) / HugePage * HugePage;
}

void* MapPages(size_t capacity) {
  void* block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Only advice: the mapping works with ordinary pages too, so the result is not checked.
  madvise(block, capacity, MADV_HUGEPAGE);
  return block;
}

// A kept block of at least `size`, the smallest that fits, or null.
void* TakeKept(size_t size, size_t* capacity) {
  std::lock_guard<std::mutex> lock(keptMutex);
  // keptCount stands for "nothing fits yet", since it is not the index of a used entry.
  size_t best = keptCount;
  for (size_t i = 0; i < keptCount; ++i) {
    if (kept[i].capacity >= size && (best == keptCount || kept[i].capacity < kept[best].capacity)) {
      best = i;
    }
  }
  if (best == keptCount) return nullptr;
  void* block = kept[best].block;
  *capacity = kept[best].capacity;
  keptBytes -= kept[best].capacity;
  // The last entry fills the gap, which keeps the used entries contiguous. Their order carries no
  // meaning.
  kept[best] = kept[--keptCount];
  return block;
}

// Takes the block over from the caller, who must not touch it afterwards. The inner scope drops
// the lock before munmap, so other threads do not wait for the unmapping.
void KeepOrUnmap(void* block, size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    if (keptCount < KeptBlocks && keptBytes + capacity <= KeptBytesLimit) {
      kept[keptCount++] = {block, capacity};
      keptBytes += capacity;
      return;
    }
  }
  munmap(block, capacity);
}

// Fills block, capacity and mapped, but leaves size to the caller. A large paged request tries a
// kept block, then a new mapping, then the C heap. The contents are not cleared: a kept block
// still holds the bytes of its last use.
bool NewBlock(HandleRecord* record, uint32_t size, bool paged) {
  record->mapped = false;
  if (paged && size >= LargeBlock) {
    size_t capacity = 0;
    void* block = TakeKept(size, &capacity);
    if (block == nullptr) {
      capacity = MappedCapacity(size);
      block = MapPages(capacity);
    }
    if (block != nullptr) {
      record->block = block;
      record->capacity = capacity;
      record->mapped = true;
      return true;
    }
  }
  // malloc(0) may return null, which would look like a lack of memory, so an empty block still
  // asks for one byte.
  record->block = std::malloc(size == 0 ? 1 : size);
  record->capacity = size;
  return record->block != nullptr;
}

// The record's fields are left stale, so the caller has to overwrite them or free the record.
void FreeBlockOf(HandleRecord* record) {
  if (record->mapped) {
    KeepOrUnmap(record->block, record->capacity);
  } else {
    std::free(record->block);
  }
}

// Grows or shrinks in place where the block allows, by remapping a mapped
// block, by realloc otherwise; the contents up to the smaller size stay.
bool ResizeInPlace(HandleRecord* record, uint32_t size, bool paged) {
  if (record->mapped) {
    // A mapped block never shrinks: only the recorded size changes, and growth within the capacity
    // costs nothing. A block of 4 MiB can go to 1 MiB and back at the same address.
    if (size <= record->capacity) return true;
    const size_t capacity = MappedCapacity(size);
    // The address may change. On failure the old mapping is left as it was, so the record stays
    // valid.
    void* block = mremap(record->block, record->capacity, capacity, MREMAP_MAYMOVE);
    if (block == MAP_FAILED) return false;
    madvise(block, capacity, MADV_HUGEPAGE);
    record->block = block;
    record->capacity = capacity;
    return true;
  }
  // A heap block that grows past the threshold changes kind, and this step does need a copy.
  // record->size must still be the old size here, as it bounds how much is read from the old
  // block.
  if (paged && size >= LargeBlock) {
    HandleRecord grown{};
    if (!NewBlock(&grown, size, paged)) return false;
    std::memcpy(grown.block, record->block, record->size < size ? record->size : size);
    std::free(record->block);
    record->block = grown.block;
    record->capacity = grown.capacity;
    record->mapped = grown.mapped;
    return true;
  }
  void* block = std::realloc(record->block, size == 0 ? 1 : size);
  // A failed realloc leaves the old block allocated and unchanged, so the record must not be
  // altered before this check.
  if (block == nullptr) return false;
  record->block = block;
  record->capacity = size;
  return true;
}
#else
// Without the mapped pages the paged flag has no effect, and mapped stays false for every record.
bool NewBlock(HandleRecord* record, uint32_t size, bool) {
  record->mapped = false;
  record->block = std::malloc(size == 0 ? 1 : size);
  record->capacity = size;
  return record->block != nullptr;
}

void FreeBlockOf(HandleRecord* record) {
  std::free(record->block);
}

bool ResizeInPlace(HandleRecord* record, uint32_t size, bool) {
  void* block = std::realloc(record->block, size == 0 ? 1 : size);
  if (block == nullptr) return false;
  record->block = block;
  record->capacity = size;
  return true;
}
#endif

// State handles leave paged at its default, so they come from the C heap whatever their size.
HostHandle NewHandle(uint32_t size, bool paged = false) {
  auto* record = static_cast<HandleRecord*>(std::malloc(sizeof(HandleRecord)));
  if (record == nullptr) return nullptr;
  if (!NewBlock(record, size, paged)) {
    std::free(record);
    return nullptr;
  }
  record->size = size;
  // The module reaches its data through one more dereference. That lets Resize move the block
  // while the handle itself stays the same.
  return &record->block;
}

void DeleteHandle(HostHandle handle) {
  HandleRecord* record = RecordOf(handle);
  FreeBlockOf(record);
  std::free(record);
}

}  // namespace

// ---- module loading ----

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
  std::unique_ptr<Module> module(new Module());
  module->path_ = path;

  // A host learns the entry point's name from the property list before it
  // runs any of the module's code: no list, or a malformed one, and the
  // module is not loaded.
  std::vector<uint8_t> bytes;
  std::string listError;
  if (!ReadPropertyListBytes(path, &bytes, &listError)) {
    *error = "refusing module " + path + ": " + listError;
    return nullptr;
  }
  if (!ParsePropertyList(bytes, &module->properties_, &listError)) {
    *error = "refusing module " + path + ": malformed property list: " + listError;
    return nullptr;
  }

#if defined(_WIN32)
  HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    *error = "cannot load module " + path + " (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  // From here the Module owns the library, so the error return below unloads it through the
  // destructor.
  module->library_ = library;
  module->entry_ = reinterpret_cast<FilterMainProc>(
      reinterpret_cast<void*>(GetProcAddress(library, module->properties_.entryName.c_str())));
#else
  // RTLD_NOW makes a missing symbol fail here, with a message, and not in the middle of a later
  // call. RTLD_LOCAL keeps the module's symbols from resolving references in libraries loaded
  // later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    *error = "cannot load module " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  module->library_ = library;
  module->entry_ =
      reinterpret_cast<FilterMainProc>(dlsym(library, module->properties_.entryName.c_str()));
#endif
  if (module->entry_ == nullptr) {
    *error = "module " + path + " exports no entry point named \"" + module->properties_.entryName +
             "\"";
    return nullptr;
  }
  return module;
}

std::unique_ptr<Module> Module::LoadInstance(const Module& first, std::string* error) {
#if defined(_WIN32)
  *error = "cannot load another instance of module " + first.path_ + " on this system";
  return nullptr;
#else
  // The loader maps a file once, known by its device and inode: a copy is a
  // file of its own. Its imports (the utility library) are found loaded
  // already, by name, and shared with the first instance.
  const int source = open(first.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (source < 0) {
    *error = "cannot load another instance of module " + first.path_ + ": " + std::strerror(errno);
    return nullptr;
  }
  const int copy = memfd_create("libSGI.so", MFD_CLOEXEC);
  bool copied = copy >= 0;
  char buffer[1 << 16];
  while (copied) {
    const ssize_t n = read(source, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    for (ssize_t done = 0; copied && done < n;) {
      const ssize_t w = write(copy, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      copied = w > 0;
      if (copied) done += w;
    }
  }
  const int why = errno;
  close(source);
  if (!copied) {
    if (copy >= 0) close(copy);
    *error = "cannot load another instance of module " + first.path_ + ": " + std::strerror(why);
    return nullptr;
  }
  // The loader knows a file it has loaded by its name too: the copy stays
  // open while its instance is loaded, so that no other copy is named alike.
  const std::string at = "/proc/self/fd/" + std::to_string(copy);
  void* library = dlopen(at.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    close(copy);
    const char* text = dlerror();
    *error = "cannot load another instance of module " + first.path_ + ": " +
             (text ? text : "unknown error");
    return nullptr;
  }
  std::unique_ptr<Module> module(new Module());
  module->library_ = library;
  module->copy_ = copy;
  module->path_ = first.path_;
  module->properties_ = first.properties_;
  module->entry_ =
      reinterpret_cast<FilterMainProc>(dlsym(library, module->properties_.entryName.c_str()));
  if (module->entry_ == nullptr || module->entry_ == first.entry_) {
    *error = "module " + first.path_ + " did not load as a separate instance";
    return nullptr;
  }
  return module;
#endif
}

Module::~Module() {
  if (library_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(library_));
#else
  dlclose(library_);
  if (copy_ >= 0) close(copy_);
#endif
}

std::string DefaultModulePath() {
#if defined(_WIN32)
  char buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  std::string self(buffer, n);
  const size_t slash = self.find_last_of("\\/");
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "\\SGI.dll";
#else
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  // readlink adds no terminating zero, so the length has to come from n. If it fails, the empty
  // path has no slash and the search starts in the current directory.
  std::string self = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  const size_t slash = self.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  // Installed: the module lies beside the tool, or in ../lib.
  const std::string beside = dir + "/libSGI.so";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  const std::string lib = dir + "/../lib/libSGI.so";
  if (access(lib.c_str(), F_OK) == 0) return lib;
  // Returned even though nothing was found there, so that the load error can name a path.
  return beside;
#endif
}

// ---- the host's routines ----

HostHandle Host::Allocate(uint32_t size) {
  Host* host = activeHost;
  if (host) {
    ++host->heap.allocateCalls;
    host->heap.allocateSizes.push_back(size);
    const int n = host->heap.allocateCalls;
    const int at = host->faults.failAllocateAt;
    // Calls are counted from 1. With failAllocateAt at 2 the second call fails and the third
    // succeeds, unless failAllAllocatesFrom is set. A refused call is still counted and its size
    // recorded, but adds no live handle.
    if (at > 0 && (n == at || (host->faults.failAllAllocatesFrom && n > at))) return nullptr;
  }
  const HostHandle handle = NewHandle(size, host != nullptr && host->pagedBlocks);
  if (handle && host) ++host->heap.liveHandles;
  return handle;
}

void Host::Release(HostHandle handle) {
  if (handle == nullptr) return;
  if (Host* host = activeHost) {
    ++host->heap.releaseCalls;
    --host->heap.liveHandles;
  }
  DeleteHandle(handle);
}

int32_t Host::SizeOf(HostHandle handle) {
  if (Host* host = activeHost) ++host->heap.sizeOfCalls;
  // Answers the size last asked for, not the capacity, which may be larger after rounding or
  // reuse.
  return static_cast<int32_t>(RecordOf(handle)->size);
}

int16_t Host::Resize(HostHandle handle, uint32_t size) {
  Host* host = activeHost;
  // Without an active host the block moves and comes from the C heap.
  bool move = true;
  bool paged = false;
  if (host) {
    paged = host->pagedBlocks;
    ++host->heap.resizeCalls;
    host->heap.resizeSizes.push_back(size);
    // An injected failure returns the configured code before the block is touched, so the handle
    // keeps its old contents and size.
    if (host->faults.failResizeAt > 0 && host->heap.resizeCalls == host->faults.failResizeAt) {
      return host->faults.resizeCode;
    }
    move = host->faults.moveOnResize;
  }
  HandleRecord* record = RecordOf(handle);
  if (move) {
    // A new place every time, so a module that keeps a stale address fails.
    HandleRecord moved{};
    if (!NewBlock(&moved, size, paged)) return ResultOutOfMemory;
    std::memcpy(moved.block, record->block, size < record->size ? size : record->size);
    // The old block goes only after the new one exists and holds the copy, so running out of
    // memory leaves the handle usable. Going from 100 bytes to 60 copies 60; from 60 to 100 also
    // copies 60 and leaves the rest unset.
    FreeBlockOf(record);
    record->block = moved.block;
    record->capacity = moved.capacity;
    record->mapped = moved.mapped;
  } else if (!ResizeInPlace(record, size, paged)) {
    return ResultOutOfMemory;
  }
  // Updated last, because both paths above need the old size to limit their copies.
  record->size = size;
  return ResultOk;
}

HostHandle Host::AllocState(int32_t size) {
  Host* host = activeHost;
  if (host) {
    ++host->heap.stateAllocCalls;
    // The injected failure comes before the size check, so a negative request counts as a call as
    // well.
    if (host->faults.failStateAllocAt > 0 &&
        host->heap.stateAllocCalls == host->faults.failStateAllocAt) {
      return nullptr;
    }
  }
  if (size < 0) return nullptr;
  const HostHandle handle = NewHandle(static_cast<uint32_t>(size));
  if (handle && host) ++host->heap.liveStateHandles;
  return handle;
}

void Host::FreeState(HostHandle handle) {
  if (handle == nullptr) return;
  if (Host* host = activeHost) {
    ++host->heap.stateFreeCalls;
    --host->heap.liveStateHandles;
  }
  DeleteHandle(handle);
}

int32_t Host::TestAbort() {
  Host* host = activeHost;
  if (host == nullptr) return 0;
  ++host->testAbortCalls;
  // Counts the progress reports so far: with abortAfterPlane at 2, the answer changes once two
  // reports have arrived and stays so until progress is cleared. This takes precedence over
  // abortQuery.
  if (host->faults.abortAfterPlane > 0 &&
      static_cast<int>(host->progress.size()) >= host->faults.abortAfterPlane) {
    return host->faults.abortAnswer;
  }
  if (host->abortQuery && host->abortQuery()) return 1;
  return 0;
}

void Host::ReportProgress(int32_t done, int32_t total) {
  Host* host = activeHost;
  if (host == nullptr) return;
  host->progress.emplace_back(done, total);
  if (host->onProgress) host->onProgress(done, total);
}

// ---- the host ----

Host::Host(FilterMainProc entry) : entry_(entry) {
  suite_.unused = nullptr;
  suite_.allocate = &Host::Allocate;
  suite_.release = &Host::Release;
  suite_.sizeOf = &Host::SizeOf;
  suite_.resize = &Host::Resize;
  params_.testAbort = &Host::TestAbort;
  params_.reportProgress = &Host::ReportProgress;
  params_.allocStateHandle = &Host::AllocState;
  params_.freeStateHandle = &Host::FreeState;
  params_.memorySuite = &suite_;
}

Host::~Host() {
  CloseFile();
  ClearState();
  // Cleared last, so that no routine can reach a destroyed host through the global.
  if (activeHost == this) activeHost = nullptr;
}

// Lets the routines be called directly, outside a selector call, and still be counted on this
// host.
void Host::MakeActive() {
  activeHost = this;
}

void Host::ResetCounters() {
  // Handles still held by the module survive a reset. Without carrying the live counts over, their
  // later release would drive the counts below zero.
  const int live = heap.liveHandles;
  const int liveState = heap.liveStateHandles;
  heap = HeapCounters{};
  heap.liveHandles = live;
  heap.liveStateHandles = liveState;
  progress.clear();
  testAbortCalls = 0;
}

int16_t Host::Call(int16_t selector) {
  return CallWith(selector, &params_);
}

int16_t Host::CallWith(int16_t selector, FormatParams* params) {
  int16_t result = 0x7777;  // FilterMain must overwrite it
  // Not reset after the call, so routines used between calls still count on the host that called
  // last.
  activeHost = this;
  entry_(selector, params, 0, &result);
  return result;
}

int16_t Host::CallExtension(void* record) {
  int16_t result = 0x7777;
  activeHost = this;
  entry_(SelectorHostExtension, &params_, reinterpret_cast<intptr_t>(record), &result);
  return result;
}

int16_t Host::SendAsks() {
  if (asks == 0) return ResultOk;
  HostAsks ask{ExtensionAsks, sizeof(HostAsks), asks, storedMaximum};
  return CallExtension(&ask);
}

int16_t Host::QueryRepairs(HostRepairs* answer) {
  *answer = HostRepairs{ExtensionRepairs, sizeof(HostRepairs), 0, -1, -1, RepairNone};
  return CallExtension(answer);
}

bool Host::OpenRead(const std::string& path) {
  CloseFile();
#if defined(_WIN32)
  // Shared the way a POSIX descriptor is: others may read, change or remove
  // the file while the host has it open.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ownedFile_ = h;
#else
  fd_ = KeepAboveStandardStreams(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // CloseFile has already cleared ownedFile_, so a failed open leaves the host owning no file.
  if (fd_ < 0) return false;
  ownedFile_ = HandleFromDescriptor(fd_);
#endif
  params_.fileHandle = ownedFile_;
  return true;
}

// An existing file is emptied as soon as it is opened, before the module has been called.
bool Host::OpenWrite(const std::string& path) {
  CloseFile();
#if defined(_WIN32)
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  ownedFile_ = h;
#else
  fd_ = KeepAboveStandardStreams(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd_ < 0) return false;
  ownedFile_ = HandleFromDescriptor(fd_);
#endif
  params_.fileHandle = ownedFile_;
  return true;
}

// The handle is borrowed: ownedFile_ stays null, so CloseFile neither closes it nor removes it
// from the parameter block.
void Host::UseFile(void* fileHandle) {
  CloseFile();
  params_.fileHandle = fileHandle;
}

void Host::CloseFile() {
  if (ownedFile_ != nullptr || fd_ >= 0) {
#if defined(_WIN32)
    CloseHandle(static_cast<HANDLE>(ownedFile_));
#else
    ::close(fd_);
#endif
  }
  if (params_.fileHandle == ownedFile_) params_.fileHandle = nullptr;
  ownedFile_ = nullptr;
  fd_ = -1;
}

std::vector<uint8_t> Host::StateBytes() const {
  // Covers both no state at all and a handle whose block pointer is null; either gives an empty
  // vector.
  if (params_.stateHandle == nullptr || *params_.stateHandle == nullptr) return {};
  const HandleRecord* record = RecordOf(params_.stateHandle);
  const auto* p = static_cast<const uint8_t*>(record->block);
  return std::vector<uint8_t>(p, p + record->size);
}

// Copies the bytes into a new handle and discards the previous state. An empty vector gives a
// handle of size 0, not a null handle.
void Host::SetStateBytes(const std::vector<uint8_t>& bytes) {
  ClearState();
  // The host's own handle: neither counted as the module's request nor
  // subject to the injected faults.
  params_.stateHandle = NewHandle(static_cast<uint32_t>(bytes.size()));
  if (params_.stateHandle) ++heap.liveStateHandles;
  if (params_.stateHandle && !bytes.empty()) {
    std::memcpy(*params_.stateHandle, bytes.data(), bytes.size());
  }
}

void Host::ClearState() {
  if (params_.stateHandle == nullptr) return;
  Host* previous = activeHost;
  // FreeState counts on the active host, which may be another one or none. Switching for this one
  // call charges the release to the host that owns the state, and the previous host is then put
  // back.
  activeHost = this;
  FreeState(params_.stateHandle);
  activeHost = previous;
  params_.stateHandle = nullptr;
}

// Replaces the whole state with a 40-byte record: four signature bytes, zeros, and the choice in
// byte 39. Any earlier state of the module is lost.
void Host::SetCompression(bool runLength) {
  std::vector<uint8_t> record(40, 0);
  const uint8_t signature[4] = {'S', 'G', '6', '4'};
  std::memcpy(record.data(), signature, 4);
  record[38] = 0;
  record[39] = runLength ? 1 : 0;
  SetStateBytes(record);
}

// Sends the finish selector even after a failure, so the module gets the chance to clean up. The
// earlier error wins; the result of finish counts only if all went well before.
int16_t Host::Finish(int16_t selector, int16_t code) {
  const int16_t finish = Call(selector);
  return code != ResultOk ? code : finish;
}

int16_t Host::FilterFile() {
  failedSelector_ = 0;
  const int16_t code = Call(SelectorFilterFile);
  if (code != ResultOk) failedSelector_ = SelectorFilterFile;
  return code;
}

int16_t Host::Options() {
  failedSelector_ = 0;
  // Each selector depends on the success of the one before: the first failure is recorded and the
  // later ones are not sent.
  for (int16_t selector : {SelectorOptionsPrepare, SelectorOptionsStart, SelectorOptionsContinue,
                           SelectorOptionsFinish}) {
    const int16_t code = Call(selector);
    if (code != ResultOk) {
      failedSelector_ = selector;
      return code;
    }
  }
  return ResultOk;
}

int16_t Host::Estimate(int16_t rows, int16_t cols, int16_t planes, int16_t depth, int32_t* low,
                       int32_t* high) {
  failedSelector_ = 0;
  params_.imageRows = rows;
  params_.imageCols = cols;
  params_.planes = planes;
  params_.depth = depth;
  for (int16_t selector : {SelectorEstimatePrepare, SelectorEstimateStart, SelectorEstimateContinue,
                           SelectorEstimateFinish}) {
    const int16_t code = Call(selector);
    if (code != ResultOk) {
      failedSelector_ = selector;
      return code;
    }
  }
  // The outputs are written only when all four calls succeed, and either pointer may be null.
  if (low) *low = params_.estimateLow;
  if (high) *high = params_.estimateHigh;
  return ResultOk;
}

int16_t Host::Read(const PlaneSink& sink) {
  failedSelector_ = 0;
  int16_t code = Call(SelectorReadPrepare);
  if (code != ResultOk) {
    failedSelector_ = SelectorReadPrepare;
    return code;
  }
  code = SendAsks();
  if (code != ResultOk) {
    failedSelector_ = SelectorHostExtension;
    return code;
  }
  code = Call(SelectorReadStart);
  if (code != ResultOk) {
    failedSelector_ = SelectorReadStart;
    return Finish(SelectorReadFinish, code);
  }
  for (;;) {
    code = Call(SelectorReadContinue);
    if (code != ResultOk) {
      failedSelector_ = SelectorReadContinue;
      break;
    }
    if (params_.data == nullptr) break;
    if (sink && !sink(params_.firstPlane, static_cast<const uint8_t*>(params_.data), params_)) {
      break;
    }
  }
  if ((asks & AskRepairs) != 0) (void)QueryRepairs(&repairs);
  return Finish(SelectorReadFinish, code);
}

int16_t Host::ReadImage(Image* image) {
  *image = Image{};
  const int16_t code = Read([&](int plane, const uint8_t* data, const FormatParams& p) {
    // Negative dimensions count as zero, since the cast to size_t would turn them into huge
    // numbers. 100 rows with a stride of 512 give 51200 bytes.
    const size_t bytes = static_cast<size_t>(p.imageRows < 0 ? 0 : p.imageRows) *
                         static_cast<size_t>(p.rowStride < 0 ? 0 : p.rowStride);
    if (image->planeData.size() <= static_cast<size_t>(plane)) image->planeData.resize(plane + 1);
    // Copied because the buffer is the module's and its next call may reuse or free it.
    image->planeData[plane].assign(data, data + bytes);
    return true;
  });
  // Filled in whatever the result, so after a failure these are the values the parameter block
  // held at that point, and planeData may hold fewer planes.
  image->mode = params_.imageMode;
  image->rows = params_.imageRows;
  image->cols = params_.imageCols;
  image->depth = params_.depth;
  image->planes = params_.planes;
  image->rowStride = params_.rowStride;
  image->sampleStride = params_.sampleStride;
  image->sampleMaximum = params_.sampleMaximum;
  return code;
}

int16_t Host::Write(int16_t mode, int16_t rows, int16_t cols, int16_t depth, int16_t planes,
                    const PlaneSource& source) {
  failedSelector_ = 0;
  params_.imageMode = mode;
  params_.imageRows = rows;
  params_.imageCols = cols;
  params_.depth = depth;
  params_.planes = planes;
  int16_t code = Call(SelectorWritePrepare);
  if (code != ResultOk) {
    failedSelector_ = SelectorWritePrepare;
    return code;
  }
  code = SendAsks();
  if (code != ResultOk) {
    failedSelector_ = SelectorHostExtension;
    return code;
  }
  code = Call(SelectorWriteStart);
  if (code != ResultOk) {
    failedSelector_ = SelectorWriteStart;
    return Finish(SelectorWriteFinish, code);
  }
  // The module asks for each plane through firstPlane; data null ends it.
  for (int guard = 0; params_.data != nullptr && guard <= planes; ++guard) {
    if (source) source(params_.firstPlane, static_cast<uint8_t*>(params_.data), params_);
    code = Call(SelectorWriteContinue);
    if (code != ResultOk) {
      failedSelector_ = SelectorWriteContinue;
      break;
    }
  }
  return Finish(SelectorWriteFinish, code);
}

int16_t Host::WriteImage(const Image& image) {
  return Write(image.mode, image.rows, image.cols, image.depth, image.planes,
               [&](int plane, uint8_t* data, const FormatParams& p) {
                 // A plane the image does not have is skipped, and the module's buffer keeps what
                 // it held.
                 if (plane < 0 || static_cast<size_t>(plane) >= image.planeData.size()) return;
                 const auto& src = image.planeData[plane];
                 const size_t bytes = static_cast<size_t>(p.imageRows) * p.rowStride;
                 // The smaller of the two sizes is copied, so a short plane leaves the end of the
                 // buffer as it was and a long one is cut off.
                 std::memcpy(data, src.data(), src.size() < bytes ? src.size() : bytes);
               });
}

int BytesPerSample(int16_t mode) {
  return mode == ModeGray16 || mode == ModeRGB16 ? 2 : 1;
}

// Returns string literals, so the text stays valid and must not be freed.
const char* ResultText(int16_t code) {
  switch (code) {
    case ResultOk:
      return "success";
    case ResultIoFailure:
      return "the system refused to read or write the file";
    case ResultEndOfFile:
      return "truncated: the file ends inside its header, tables or data";
    case ResultOutOfMemory:
      return "not enough memory";
    case ResultCancelled:
      return "cancelled";
    case ResultBadParameters:
      return "the module was given parameters it cannot use";
    case ResultCannotRead:
      return "not an SGI image, or its data does not fit the format";
    default:
      return "unknown failure";
  }
}

}  // namespace refhost
