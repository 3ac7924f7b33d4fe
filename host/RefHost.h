// The reference host: the stand-in for the host application. It loads the
// module by path, owns the parameter block, the handle suite, the state
// handle, the callbacks and the open file, and drives the phase sequences of
// reading, writing, options, estimating and the file test. It can also be
// made to misbehave on purpose, for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Sgi/host/HostView.h"
#include "host/PropertyList.h"

namespace refhost {

// A module loaded the way a host loads it: by path, the entry point found by
// the name its property list gives.
class Module {
 public:
  static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
  // Another instance of a loaded module: the same file mapped anew, with
  // module-wide state, worker pool and fork handlers of its own (Linux: a
  // copy of the file in unnamed memory, loaded beside the first, so that it
  // shares the process's C and C++ runtimes). Null, with *error set, where
  // the system cannot load one (and on Windows, which has no need of it).
  static std::unique_ptr<Module> LoadInstance(const Module& first, std::string* error);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  FilterMainProc entry() const { return entry_; }
  const PropertyList& properties() const { return properties_; }
  const std::string& path() const { return path_; }

 private:
  Module() = default;
  void* library_ = nullptr;
  int copy_ = -1;  // the unnamed file another instance was loaded from
  FilterMainProc entry_ = nullptr;
  PropertyList properties_;
  std::string path_;
};

// The module installed beside the running executable (libSGI.so or SGI.dll).
std::string DefaultModulePath();

// Faults to inject. Counts are 1-based and run from the last ResetCounters().
struct Faults {
  int failAllocateAt = 0;             // the Nth allocate answers null
  bool failAllAllocatesFrom = false;  // ...and every one after it
  int failResizeAt = 0;               // the Nth resize answers resizeCode
  int16_t resizeCode = ResultOutOfMemory;
  int failStateAllocAt = 0;  // the Nth allocStateHandle answers null
  int abortAfterPlane = 0;   // testAbort answers abortAnswer once this many planes are reported
  int32_t abortAnswer = 1;
  // Every resize moves the block, so a module that keeps a stale address
  // fails; false grows and shrinks in place where the C library can.
  bool moveOnResize = true;
};

struct HeapCounters {
  int liveHandles = 0;       // suite handles not yet released
  int liveStateHandles = 0;  // state handles not yet disposed of
  int allocateCalls = 0;
  int releaseCalls = 0;
  int resizeCalls = 0;
  int sizeOfCalls = 0;
  int stateAllocCalls = 0;
  int stateFreeCalls = 0;
  std::vector<uint32_t> allocateSizes;  // as the module asked
  std::vector<uint32_t> resizeSizes;
};

// An image as planes in memory: each plane rows * rowStride bytes, top row
// first, samples in host order (16-bit samples as 16-bit words).
struct Image {
  int16_t mode = ModeGray;
  int16_t rows = 0;
  int16_t cols = 0;
  int16_t depth = 8;
  int16_t planes = 0;
  int32_t rowStride = 0;
  int16_t sampleStride = 0;
  int32_t sampleMaximum = 0;
  std::vector<std::vector<uint8_t>> planeData;
};

// Receives each plane a read hands over. Returning false makes the host stop
// asking for planes (it still finishes the read).
using PlaneSink = std::function<bool(int plane, const uint8_t* data, const FormatParams& params)>;
// Fills the plane the module asks for; the buffer holds rows * rowStride bytes.
using PlaneSource = std::function<void(int plane, uint8_t* data, const FormatParams& params)>;

class Host {
 public:
  explicit Host(FilterMainProc entry);
  explicit Host(const Module& module) : Host(module.entry()) {}
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  FormatParams& params() { return params_; }
  const FormatParams& params() const { return params_; }

  // One call of FilterMain with this host's parameter block; its result word.
  int16_t Call(int16_t selector);
  // Calls with another parameter block (the host's routines stay this host's).
  int16_t CallWith(int16_t selector, FormatParams* params);

  // The open file of the operations: a path opened here, or a descriptor the
  // caller owns (POSIX builds). Opening closes any file this host opened.
  bool OpenRead(const std::string& path);
  bool OpenWrite(const std::string& path);  // created or truncated
  void UseFile(void* fileHandle);
  void CloseFile();
  void* file() const { return params_.fileHandle; }

  // The state handle. It lives across operations, as a host keeps it.
  bool HasState() const { return params_.stateHandle != nullptr; }
  std::vector<uint8_t> StateBytes() const;                // the record's 40 bytes, or empty
  void SetStateBytes(const std::vector<uint8_t>& bytes);  // hands back a stored record
  void ClearState();
  // Hands the module a current record whose compression asks for run-length
  // (true) or verbatim (false) output.
  void SetCompression(bool runLength);

  // Operations. Each returns the first failing phase's result, or ResultOk;
  // a read or write calls its finish phase whatever happened before.
  int16_t FilterFile();
  int16_t Options();
  int16_t Estimate(int16_t rows, int16_t cols, int16_t planes, int16_t depth, int32_t* low,
                   int32_t* high);
  int16_t Read(const PlaneSink& sink);
  int16_t ReadImage(Image* image);
  int16_t Write(int16_t mode, int16_t rows, int16_t cols, int16_t depth, int16_t planes,
                const PlaneSource& source);
  int16_t WriteImage(const Image& image);

  // The phase that failed in the last operation, or 0.
  int16_t failedSelector() const { return failedSelector_; }

  // The host extension (Sgi/host/HostView.h). asks: the Ask* bits Read and
  // Write send after their prepare phase; 0 (the default) sends nothing, as
  // the host application does. storedMaximum: with AskStoredSamples, the
  // largest sample of a 16-bit write (0: 65535). A read that asked
  // AskRepairs leaves the module's answer in repairs before its finish.
  uint32_t asks = 0;
  uint32_t storedMaximum = 0;
  HostRepairs repairs{};
  // The ask for the operation about to start, after its prepare phase:
  // ResultOk at once when asks is 0.
  int16_t SendAsks();
  // The repairs of the read in progress, into *answer.
  int16_t QueryRepairs(HostRepairs* answer);
  // One call of the extension selector with record as its third argument.
  int16_t CallExtension(void* record);

  // Callbacks beyond the fault injection: asked by testAbort, told by
  // reportProgress.
  std::function<bool()> abortQuery;
  std::function<void(int32_t done, int32_t total)> onProgress;

  Faults faults;
  HeapCounters heap;
  // Large blocks (1 MiB and more) as pages of their own, huge pages where
  // the system has them, grown by remapping and kept after release for the
  // next large request of the process: fewer page faults, no copies. What
  // the module sees stays the same. Off by default, so that the tests'
  // blocks stay on the C heap, where a sanitizer sees a byte past a block.
  bool pagedBlocks = false;
  std::vector<std::pair<int32_t, int32_t>> progress;  // every reportProgress call
  int testAbortCalls = 0;
  void ResetCounters();
  // Makes this host the one whose routines answer, for tests that call the
  // module's services directly rather than through FilterMain.
  void MakeActive();

  // Routines the parameter block points at; public so tests can call the
  // host's side directly.
  static HostHandle Allocate(uint32_t size);
  static void Release(HostHandle handle);
  static int32_t SizeOf(HostHandle handle);
  static int16_t Resize(HostHandle handle, uint32_t size);
  static HostHandle AllocState(int32_t size);
  static void FreeState(HostHandle handle);
  static int32_t TestAbort();
  static void ReportProgress(int32_t done, int32_t total);

 private:
  int16_t Finish(int16_t selector, int16_t code);

  FilterMainProc entry_;
  FormatParams params_{};
  HandleSuite suite_{};
  int fd_ = -1;
  void* ownedFile_ = nullptr;
  int16_t failedSelector_ = 0;
};

// The size in bytes of one sample of a mode: 2 for the 16-bit modes, else 1.
int BytesPerSample(int16_t mode);

// Result codes in words a user understands; the image library's words for
// them too.
const char* ResultText(int16_t code);

}  // namespace refhost
