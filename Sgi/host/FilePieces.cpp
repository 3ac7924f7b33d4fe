#include "Sgi/host/FilePieces.h"

#include "Sgi/cores/PlaneSplit.h"
#include "Sgi/cores/WorkerPool.h"
#include "Sgi/host/FileServices.h"
#include "Sgi/host/HostView.h"
#include "platform/WinFile.h"

#if !defined(_WIN32)
#include <cerrno>
#endif

namespace {

constexpr int32_t MostPieces = PoolThreadLimit * SplitPiecesPerThread;

struct PieceJob {
  void* file;
  uint32_t position;
  uint32_t total;
  uint8_t* buffer;
  int32_t pieces;
  int32_t threads;
  int16_t codes[MostPieces];
  uint32_t counts[MostPieces];
  uint32_t errors[MostPieces];  // the system's code where a piece's read was refused
};

void MovePiece(void* context, int32_t piece) {
  PieceJob& job = *static_cast<PieceJob*>(context);
  const auto first = static_cast<uint32_t>(SplitStart(job.total, job.pieces, piece));
  const auto after = static_cast<uint32_t>(SplitStart(job.total, job.pieces, piece + 1));
  uint32_t count = after - first;
  job.codes[piece] = ReadExactAt(job.file, job.position + first, &count, job.buffer + first);
  job.counts[piece] = count;
  job.errors[piece] = job.codes[piece] == ResultIoFailure ? FileErrorHere() : 0;
}

// The pieces moved; the first failure in file order and the bytes moved
// whole before it (plus that piece's own count). The position is moved
// past them unless the system refused.
int16_t MovePieces(PieceJob* job, uint32_t* count) {
  RunTasks(MovePiece, job, job->pieces, job->threads);
  int16_t code = ResultOk;
  uint32_t moved = 0;
  for (int32_t piece = 0; piece < job->pieces; ++piece) {
    moved += job->counts[piece];
    if (job->codes[piece] != ResultOk) {
      code = job->codes[piece];
      if (code == ResultIoFailure) SetFileErrorHere(job->errors[piece]);
      break;
    }
  }
  *count = moved;
  // A refused call leaves the count as asked; only a short one is a count
  // of bytes that reached their place.
  if (code == ResultIoFailure) return code;
  const int16_t seek =
      SeekFile(job->file, SeekFromStart, static_cast<int32_t>(job->position + moved));
  return code != ResultOk ? code : seek;
}

SplitPlan PlanOf(uint32_t count, uint64_t planes, uint64_t later) {
  SplitPlan plan = PlanSplit(count, SplitWork(SplitKind::FileRead, count, 0), planes, later);
  if (plan.pieces > MostPieces) plan.pieces = MostPieces;
  return plan;
}

}  // namespace

int16_t ReadPieces(void* file, uint32_t position, uint32_t* count, void* buffer, uint64_t planes,
                   uint64_t later) {
  const SplitPlan plan = PlanOf(*count, planes, later);
  if (plan.pieces == 1) return ReadExact(file, count, buffer);
  PieceJob job{file, position, *count, static_cast<uint8_t*>(buffer), plan.pieces, plan.threads,
               {},   {},       {}};
  return MovePieces(&job, count);
}

uint32_t FileErrorHere() {
#if defined(_WIN32)
  return GetLastError();
#else
  return static_cast<uint32_t>(errno);
#endif
}

void SetFileErrorHere(uint32_t code) {
#if defined(_WIN32)
  SetLastError(code);
#else
  errno = static_cast<int>(code);
#endif
}
