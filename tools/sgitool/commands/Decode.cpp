// decode IN OUT | decode IN... -o DIR --to FORMAT: SGI images to PNG, PNM
// and the other formats beside SGI. "-" reads the standard input or writes
// the standard output (with --to).
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/Messages.h"
#include "tools/sgitool/OutputFile.h"
#include "tools/sgitool/Progress.h"
#include "tools/sgitool/Sequence.h"
#include "tools/sgitool/commands/Batch.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/commands/Common.h"
#include "tools/sgitool/commands/Conversions.h"
#include "tools/sgitool/formats/Formats.h"

namespace sgitool {

namespace {

int Cancelled(const std::string& out) {
  return Fail("cancelled; " + out + " was not written", ExitCancelled);
}

// The format an output's extension names (none for "-" or a name without
// an extension).
FileKind ExtensionKind(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return FileKind::Unknown;
  }
  return KindFromName(name);
}

std::string OutputName(const std::string& out) {
  return out == "-" ? std::string("the standard output") : out;
}

int DecodeOne(const Options& given, SgiModule& module, const Conversion& job, FileKind kind,
              bool bar) {
  const std::string out = OutputName(job.out);
  InputFile input;
  std::string error;
  SpoolLimits spool;
  spool.most = MemoryLimitOf(given);
  spool.sgiOnly = true;
  if (!input.Open(job.in, &error, spool)) return Fail(error);
  if (job.out != "-" && SameFile(job.in, job.out)) {
    return Fail("the output " + job.out + " is the input file");
  }
  if (given.noClobber && job.out != "-" && Exists(job.out)) return JobKept;
  // The planes the output holds, from the header: a gray image to .ppm or
  // an RGB one to .pgm is changed as if by --channels, with a note. A file
  // that is no SGI image, or whose header does not tell, is left to the
  // checks and the read, which say why.
  Options options = given;
  std::string planesNote;
  const SgiHeader early = ReadSgiHeader(input.descriptor());
  if (early.status != SGI_ERR_NOT_SGI && early.whole() && early.fields.planes > 0 &&
      !PlanOutputPlanes(given, kind, static_cast<uint32_t>(early.fields.planes), &options,
                        &planesNote, &error)) {
    return Fail("cannot decode " + input.name() + ": " + error);
  }
  // Without a change of channels or depth the image is written out while
  // the module's buffer still holds its last plane: sgitool holds every
  // plane but that one. A change needs the whole image first.
  const bool converts = ChannelsChangePlanes(options) || options.depth != 0;
  const SgiUse use = converts ? SgiUse::Decode : SgiUse::DecodeAllButLast;
  SgiHeader header;
  std::string message;
  // The whole job from the header: the read and any change of the planes.
  // The spooled copy of a pipe counts too. A job within the limit waits
  // until it fits beside a batch's other jobs.
  const uint64_t limit = MemoryLimitOf(options);
  const JobNeeds jobNeeds = [&options, &input, limit, kind](uint32_t columns, uint32_t rows,
                                                            uint32_t planes, int bits,
                                                            uint64_t readNeeds) {
    // A change of the planes works beside the read's blocks, which
    // sgitool's host keeps for the next file: the image and the module's
    // buffer and tables stand while the new planes are made. The output's
    // writer works beside all of it.
    const Converted converted = ConvertedLayout(options, columns, rows, planes, bits);
    const uint64_t image = uint64_t{columns} * rows * planes * (bits == 16 ? 2 : 1);
    const uint64_t change = converted.peak > image ? converted.peak - image : 0;
    const uint64_t needs = readNeeds + change +
                           WriteImageNeeds(kind, columns, rows, converted.planes, converted.bits) +
                           input.spooledBytes();
    if (needs <= limit) ReserveJobMemory(needs);
    return needs;
  };
  if (!AcceptSgiInput(module, input, use, limit, &header, &message, jobNeeds)) {
    return Fail(message);
  }
  // An image of no planes is left to the read, which tells why.
  const int planes = header.fields.planes;
  if (header.status == SGI_OK && planes > 0 && !ChannelsChangePlanes(options) &&
      !CanHold(kind, static_cast<uint32_t>(planes), &error)) {
    return Fail("cannot decode " + input.name() + ": " + error);
  }

  ProgressBar progress(bar, "decoding");
  OutputFile output;
  output.SetSync(options.sync);
  output.SetNoClobber(options.noClobber);
  // The decoded image into the output; false with the whole message in
  // `failure`, or with it empty when cancelled.
  std::string failure;
  bool written = false;
  const auto writeOut = [&](Raster& raster, const sgi_info& info) {
    if (raster.bits == 16) raster.maxval = DecodedMaxval16(info.sample_maximum, raster);
    if (!CanHold(kind, raster.planes, &error)) {
      failure = "cannot decode " + input.name() + ": " + error;
      return false;
    }
    if (!output.Create(job.out, &error)) {
      if (!CancelRequested()) failure = "cannot write " + out + ": " + error;
      return false;
    }
    const WriteOptions writeOptions = WriteOptionsOf(options);
    progress.Stage(0.4, "rows");
    written = WriteImage(output.descriptor(), kind, raster, writeOptions, &error,
                         [&progress](uint64_t done, uint64_t total) {
                           progress.Update(done, total);
                           return !CancelRequested();
                         });
    if (written) progress.Complete();
    if (!written && !CancelRequested()) failure = "cannot write " + out + ": " + error;
    return written;
  };

  progress.Stage(0.6, "planes");
  Raster raster;
  sgi_info info{};
  const PlaneProgress planeProgress = [&progress](int32_t done, int32_t total) {
    progress.Update(static_cast<uint64_t>(done), static_cast<uint64_t>(total));
  };
  const ModuleOutcome outcome =
      converts
          ? module.Read(input.descriptor(), &raster, &info, planeProgress)
          : module.ReadLendingLast(input.descriptor(), &raster, &info, planeProgress, writeOut);
  if (converts && outcome.ok()) {
    if (!ApplyConversions(options, &raster, &error)) {
      return Fail("cannot decode " + input.name() + ": " + error);
    }
    writeOut(raster, info);
  }
  progress.End();
  // Put in place only when the read ended well after the whole image was
  // written.
  if (!outcome.ok() || !written || CancelRequested()) {
    output.Discard();
    if (!failure.empty()) return Fail(failure);
    if (CancelRequested() || outcome.cancelled) return Cancelled(out);
    if (outcome.ok()) {
      return Fail("cannot decode " + input.name() +
                  ": the read ended before the module handed over every plane");
    }
    return Fail(ReadOutcomeText(input, outcome));
  }
  if (!output.Commit(&error)) {
    return CancelRequested() ? Cancelled(out) : Fail("cannot write " + out + ": " + error);
  }
  if (!options.quiet && !planesNote.empty())
    Fail("note: " + input.name() + ": " + planesNote, ExitOk);
  if (!options.quiet && job.out != "-") {
    Say(input.name() + ": " + std::to_string(raster.width) + " x " + std::to_string(raster.height) +
        ", " + std::to_string(raster.planes) + (raster.planes == 1 ? " plane" : " planes") + ", " +
        std::to_string(raster.bits) + "-bit -> " + out);
  }
  return ExitOk;
}

}  // namespace

int RunDecode(const Options& options) {
  std::vector<Conversion> jobs;
  const bool batch = !options.outDir.empty();
  if (batch) {
    if (options.files.empty()) return Fail("decode -o DIR takes one IN or more", ExitUsage);
    if (options.to.empty()) return Fail("decode -o DIR needs --to FORMAT", ExitUsage);
  } else if (options.files.size() != 2) {
    return Fail("decode takes IN and OUT (or IN... -o DIR --to FORMAT)", ExitUsage);
  }
  if (!options.from.empty() && KindFromName(options.from) != FileKind::Sgi) {
    return Fail("decode reads SGI files; --from " + options.from + " names another format",
                ExitUsage);
  }
  const std::string& named = batch ? options.to : options.files[1];
  FileKind kind = options.to.empty() ? KindFromName(named) : KindFromName(options.to);
  if (!batch && options.to.empty() && named == "-") {
    return Fail("decode to - needs --to FORMAT", ExitUsage);
  }
  if (kind == FileKind::Sgi) {
    // The encode that would do it, with the names given.
    const std::string asked = options.to.empty() ? named : "--to " + options.to;
    const std::string in = options.files.empty() ? std::string("IN") : options.files[0];
    const std::string encode =
        batch ? "sgitool encode IN... -o " + options.outDir
              : "sgitool encode " + in + " " + (named == "-" ? std::string("OUT.sgi") : named);
    return Fail("decode writes PNG, PGM, PPM, PAM, TIFF and JPEG, not SGI (" + asked +
                    "); encode writes SGI files from any input, SGI too: " + encode,
                ExitUsage);
  }
  if (!options.to.empty() && !batch && kind != FileKind::Unknown) {
    // --to is for outputs whose name tells nothing; an extension that names
    // another format is a contradiction, not a choice.
    const FileKind byName = ExtensionKind(named);
    if (byName != FileKind::Unknown && byName != kind) {
      return Fail("--to " + options.to + " contradicts the extension of " + named +
                      ", which names " + KindName(byName) + "; give one of them",
                  ExitUsage);
    }
  }
  if (kind == FileKind::Unknown) {
    if (!options.to.empty()) return Fail("unknown format " + options.to + " for --to", ExitUsage);
    return Fail("unknown extension for " + named +
                ": decode writes .png, .pgm, .ppm, .pnm, .pam, .tif or .jpg (or give --to FORMAT)");
  }
  if (std::string why; !WriterOptionsFit(options, kind, &why)) return Fail(why, ExitUsage);
  if (!batch && named == "-" && isatty(STDOUT_FILENO)) return RefuseTerminal();
  if (batch) {
    const std::string extension = ExtensionFor(options.to, kind);
    for (size_t i = 0; i < options.files.size(); ++i)
      jobs.push_back({options.files[i], BatchOutput(options, i, extension)});
  } else {
    jobs.push_back({options.files[0], options.files[1]});
  }

  const std::string overlap = batch ? "" : StandardOutputOverInput(jobs, options.quiet);
  if (!overlap.empty())
    return Fail("cannot decode " + jobs[0].in + ": " + overlap + "; nothing was written");
  SgiModule module;
  std::string error;
  if (!module.Load(options.modulePath, &error)) return Fail(error);
  if (!batch)
    return SingleJobStatus(
        DecodeOne(options, module, jobs[0], kind, ProgressBar::WantedOnStderr(options.quiet)),
        options.quiet);
  if (!PrepareOutputFolder(options.outDir, &error)) return Fail(error);
  // One memory budget for the whole batch: its jobs run while their needs
  // fit in it together.
  return RunConversions(
      jobs, options.jobs, MemoryLimitOf(options), options.quiet, "decoded",
      [&](const Conversion& c) { return DecodeOne(options, module, c, kind, false); });
}

}  // namespace sgitool
