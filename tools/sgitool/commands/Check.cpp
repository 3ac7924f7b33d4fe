// check FILE...: whether each file is an SGI image, by the module's quick
// test of its first bytes, or with --deep by a strict read of every plane
// and every packet, which fails a file any row of which the module had to
// repair (a plain read repairs it silently). Exit 0 when every file is, 1 when any is not (or is
// broken), 2 when any could not be checked.
#include <string>

#include "tools/sgitool/Messages.h"
#include "tools/sgitool/commands/Batch.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/commands/Common.h"

namespace sgitool {

namespace {

int CheckOne(const Options& options, SgiModule& module, const std::string& path) {
  InputFile input;
  std::string error;
  // The quick test looks at the first bytes alone: of a pipe or a device
  // no more is read.
  SpoolLimits spool;
  spool.most = MemoryLimitOf(options);
  spool.headOnly = !options.deep;
  spool.sgiOnly = true;
  if (!input.Open(path, &error, spool)) return Fail(error, ExitUsage);
  const auto answer = [&](const std::string& what, int status) {
    if (!options.quiet) Say(input.name() + ": " + what);
    return status;
  };
  const int16_t code = module.Test(input.descriptor());
  if (code == SGI_RESULT_CANNOT_READ || code == SGI_RESULT_END_OF_FILE) {
    // An empty file or a header cut short, in the library's words.
    const SgiHeader header = ReadSgiHeader(input.descriptor());
    return answer(header.status == SGI_ERR_TRUNCATED ? header.words : "not an SGI image",
                  ExitFailed);
  }
  if (code != SGI_RESULT_OK)
    return Fail("cannot check " + input.name() + ": " + CodeText(code), ExitUsage);
  if (!options.deep) return answer("SGI image", ExitOk);

  SgiHeader header;
  std::string message;
  switch (CheckSgiInput(module, input, SgiUse::Verify, MemoryLimitOf(options), &header, &message)) {
    case SgiVerdict::Accepted:
      break;
    case SgiVerdict::Unusable:  // read, and no program can take it
      return answer(message, ExitFailed);
    case SgiVerdict::NotSgi:
      return Fail(message, ExitUsage);
    case SgiVerdict::OverLimit:
      return Fail("cannot check " + input.name() + ": " + message, ExitUsage);
  }
  sgi_repairs repairs{};
  const ModuleOutcome outcome = module.Verify(input.descriptor(), {}, &repairs);
  if (outcome.cancelled) return Fail("cancelled", ExitCancelled);
  if (outcome.ok() && repairs.rows != 0) {
    return answer(
        "damaged: " + std::to_string(repairs.rows) + (repairs.rows == 1 ? " row" : " rows") +
            " had to be repaired to be read; the first, plane " +
            std::to_string(repairs.first_plane) + ", row " + std::to_string(repairs.first_row) +
            " from the top: " + sgi_repair_text(repairs.first_repair),
        ExitFailed);
  }
  if (outcome.ok()) return answer("SGI image, every plane reads", ExitOk);
  if (outcome.code == SGI_RESULT_OUT_OF_MEMORY || outcome.status == SGI_ERR_NO_MEMORY) {
    return Fail("cannot check " + input.name() + ": " + ReadFailureOf(input, outcome), ExitUsage);
  }
  return answer(ReadFailureOf(input, outcome), ExitFailed);
}

}  // namespace

int RunCheck(const Options& options) {
  if (options.files.empty()) return Fail("check takes one FILE or more", ExitUsage);
  // A line per file must not land in a file it checks (with -q none is written).
  if (const std::string over = StandardOutputOverFiles(options.files, options.quiet); !over.empty())
    return Fail("cannot run check: " + over + "; nothing was written", ExitUsage);
  SgiModule module;
  std::string error;
  if (!module.Load(options.modulePath, &error)) return Fail(error, ExitUsage);
  int status = ExitOk;
  for (const std::string& path : options.files) {
    const int one = CheckOne(options, module, path);
    if (one == ExitCancelled) return one;
    if (one > status) status = one;
  }
  return status;
}

}  // namespace sgitool
