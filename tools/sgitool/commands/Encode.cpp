// encode IN OUT.sgi | encode IN... -o DIR: images of any format sgitool
// reads, recognised by their first bytes, to SGI files, run-length by
// default. "-" reads the standard input or writes the standard output.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tools/sgitool/Cancel.h"
#include "tools/sgitool/MemoryLimit.h"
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

const char* const SgiNames = ".sgi, .rgb, .rgba, .bw, .int or .inta";

int Cancelled(const std::string& out) {
  return Fail("cancelled; " + out + " was not written", ExitCancelled);
}

// What an encode of an image of this layout takes at its peak: reading it
// (readNeeds), changing its channels or depth, or the module's write.
uint64_t EncodeJobNeeds(const Options& options, uint64_t width, uint64_t height, uint32_t planes,
                        int bits, uint64_t readNeeds) {
  const Converted converted = ConvertedLayout(options, width, height, planes, bits);
  const uint64_t write = EncodeNeeds(width, height, converted.planes, converted.bits == 16 ? 2 : 1,
                                     options.runLength != 0);
  return std::max({readNeeds, converted.peak, write});
}

// Whether the library writes the image the options make of one of this
// layout; false with its words.
bool WritableAfterConversions(const Options& options, SgiModule& module, uint32_t width,
                              uint32_t height, uint32_t planes, int bits, std::string* why) {
  const Converted converted = ConvertedLayout(options, width, height, planes, bits);
  return module.Writable(width, height, converted.planes, converted.bits, options.runLength != 0,
                         why);
}

// Reads the input, whatever its kind, into raster; false after reporting.
// An SGI input's image name goes to the settings of the write. An input
// whose planes can be read one at a time straight into the module's buffer
// (a PNM file), with no change of channels or depth asked for, is only
// opened: *byPlanes receives its reader and raster its shape alone.
bool ReadInput(const Options& options, SgiModule& module, const InputFile& input,
               ProgressBar* progress, Raster* raster, SgiWriteSettings* settings,
               std::unique_ptr<PlaneReader>* byPlanes, int* status) {
  FileKind kind = options.from.empty() ? input.kind() : KindFromName(options.from);
  std::string error;
  if (kind == FileKind::Sgi) {
    // An SGI input goes through the module too: a change of storage. The
    // whole job is checked from its header: the read, any change of its
    // planes, and the write.
    SgiHeader header;
    const uint64_t limit = MemoryLimitOf(options);
    const JobNeeds jobNeeds = [&options, &input, limit](uint32_t columns, uint32_t rows,
                                                        uint32_t planes, int bits,
                                                        uint64_t readNeeds) {
      const uint64_t needs =
          EncodeJobNeeds(options, columns, rows, planes, bits, readNeeds) + input.spooledBytes();
      if (needs <= limit) ReserveJobMemory(needs);
      return needs;
    };
    if (!AcceptSgiInput(module, input, SgiUse::Decode, MemoryLimitOf(options), &header, &error,
                        jobNeeds)) {
      *status = Fail(error);
      return false;
    }
    const sgi_header& h = header.fields;
    if (header.whole() && h.columns > 0 && h.rows > 0 && h.planes > 0 &&
        !WritableAfterConversions(options, module, static_cast<uint32_t>(h.columns),
                                  static_cast<uint32_t>(h.rows), static_cast<uint32_t>(h.planes),
                                  h.bpc == 2 ? 16 : 8, &error)) {
      *status = Fail("cannot encode " + input.name() + ": " + error);
      return false;
    }
    sgi_info info{};
    progress->Stage(0.5, "planes");
    const ModuleOutcome outcome =
        module.Read(input.descriptor(), raster, &info, [progress](int32_t done, int32_t total) {
          progress->Update(static_cast<uint64_t>(done), static_cast<uint64_t>(total));
        });
    if (outcome.cancelled) {
      *status = ExitCancelled;
      return false;
    }
    if (!outcome.ok()) {
      *status = Fail(ReadOutcomeText(input, outcome));
      return false;
    }
    settings->hasImagename = true;
    settings->imagename = info.imagename;
    // The file's 16-bit samples, 0..65535, as they are.
    return true;
  }
  if (kind == FileKind::Unknown && input.size() == 0) {
    *status = Fail("cannot read " + input.name() + ": truncated: the file is empty");
    return false;
  }
  if (kind == FileKind::Unknown) {
    *status = Fail("cannot read " + input.name() + ": " +
                   (options.from.empty()
                        ? std::string("its first bytes are of no image format sgitool reads")
                        : "unknown format " + options.from + " for --from"));
    return false;
  }
  const sgi_module_properties& list = module.properties();
  ReadLimits limits;
  limits.maxWidth = list.max_columns;
  limits.maxHeight = list.max_rows;
  // The whole job is checked against the limit from the header, before
  // any pixel is decoded (a small file claiming a huge image costs nothing).
  limits.maxBytes = MemoryLimitOf(options);
  // An image the library would not write is refused before it is decoded.
  limits.acceptLayout = [&options, &module](uint32_t width, uint32_t height, uint32_t planes,
                                            int bits, std::string* why) {
    return WritableAfterConversions(options, module, width, height, planes, bits, why);
  };
  limits.jobNeeds = [&options, &input, &limits](uint32_t width, uint32_t height, uint32_t planes,
                                                int bits, uint64_t readerBytes) {
    // Reading holds the image and the reader's buffers.
    const uint64_t image = uint64_t{width} * height * planes * (bits == 16 ? 2 : 1);
    const uint64_t needs =
        EncodeJobNeeds(options, width, height, planes, bits, image + readerBytes) +
        input.spooledBytes();
    if (needs <= limits.maxBytes) ReserveJobMemory(needs);
    return needs;
  };
  if (!ChannelsChangePlanes(options) && options.depth == 0) {
    ReadLimits planeLimits = limits;
    planeLimits.jobNeeds = [&input, &limits, runLength = options.runLength != 0](
                               uint32_t width, uint32_t height, uint32_t planes, int bits,
                               uint64_t) {
      // Only the module's write holds memory that grows with the image.
      const uint64_t needs =
          WriteNeeds(width, height, planes, bits == 16 ? 2 : 1, runLength) + input.spooledBytes();
      if (needs <= limits.maxBytes) ReserveJobMemory(needs);
      return needs;
    };
    *byPlanes = OpenPlaneReader(input.descriptor(), kind, planeLimits, raster, &error);
    if (*byPlanes) return true;
    if (!error.empty()) {
      *status = Fail("cannot read " + input.name() + ": " + error);
      return false;
    }
  }
  progress->Stage(0.5, "rows");
  if (!ReadImage(input.descriptor(), kind, limits, raster, &error,
                 [progress](uint64_t done, uint64_t total) {
                   progress->Update(done, total);
                   return !CancelRequested();
                 })) {
    *status =
        CancelRequested() ? ExitCancelled : Fail("cannot read " + input.name() + ": " + error);
    return false;
  }
  return true;
}

int EncodeOne(const Options& options, SgiModule& module, const Conversion& job, bool bar) {
  const std::string out = job.out == "-" ? std::string("the standard output") : job.out;
  InputFile input;
  std::string error;
  SpoolLimits spool;
  spool.most = MemoryLimitOf(options);
  if (!input.Open(job.in, &error, spool)) return Fail(error);
  if (job.out != "-" && SameFile(job.in, job.out)) {
    return Fail("the output " + job.out + " is the input file");
  }
  if (options.noClobber && job.out != "-" && Exists(job.out)) return JobKept;
  ProgressBar progress(bar, "encoding");
  Raster raster;
  int status = ExitOk;
  SgiWriteSettings settings;
  settings.runLength = options.runLength != 0;
  std::unique_ptr<PlaneReader> byPlanes;
  if (!ReadInput(options, module, input, &progress, &raster, &settings, &byPlanes, &status)) {
    progress.End();
    return status == ExitCancelled ? Cancelled(out) : status;
  }
  if (!byPlanes && !ApplyConversions(options, &raster, &error)) {
    return Fail("cannot encode " + input.name() + ": " + error);
  }
  // The name the user gives, else an SGI input's own, else the module's.
  if (options.hasImagename) {
    settings.hasImagename = true;
    settings.imagename = options.imagename;
  }
  // The memory of the whole job, the write's included, was checked from the
  // input's header before it was read (ReadInput).
  const bool runLength = settings.runLength;
  const int16_t mode = EncodeMode(raster.planes, raster.bits);
  if (!AllowedByProperties(module.properties(), mode, raster.width, raster.height, &error)) {
    return Fail("cannot encode " + input.name() + ": " + error);
  }
  // 16-bit samples that will not come back exactly: counted before the
  // write from a whole raster, or as each plane is read from a file read by
  // planes; told once the count is whole.
  const bool countInexact = raster.bits == 16 && !options.quiet;
  uint64_t inexact = 0;
  const auto noteInexact = [&] {
    if (inexact == 0) return;
    Fail("note: " + std::to_string(inexact) + " of " +
             std::to_string(uint64_t{raster.width} * raster.height * raster.planes) +
             " 16-bit samples of " + input.name() +
             " will not come back exactly: the module's 16-bit range stores 32,769 levels",
         ExitOk);
  };
  if (countInexact && !byPlanes) {
    inexact = InexactSixteenBitSamples(raster);
    noteInexact();
  }

  OutputFile output;
  output.SetSync(options.sync);
  output.SetNoClobber(options.noClobber);
  if (!output.Create(job.out, &error)) {
    return CancelRequested() ? Cancelled(out) : Fail("cannot write " + out + ": " + error);
  }
  const PlaneProgress planeProgress = [&progress](int32_t done, int32_t total) {
    progress.Update(static_cast<uint64_t>(done), static_cast<uint64_t>(total));
  };
  ModuleOutcome outcome;
  std::string readFailure;
  if (byPlanes) {
    // Each plane read from the input straight into the module's buffer,
    // then packed: the bar follows the planes.
    progress.Stage(1.0, "planes");
    std::vector<bool> counted(raster.planes, false);
    const PlaneFill fill = [&](uint32_t plane, uint8_t* data, size_t rowStride) {
      const RowProgress rows = [](uint64_t, uint64_t) { return !CancelRequested(); };
      if (!byPlanes->ReadPlane(plane, data, rowStride, rows, &error)) {
        if (!CancelRequested()) readFailure = "cannot read " + input.name() + ": " + error;
        return false;
      }
      if (countInexact && !counted[plane]) {
        counted[plane] = true;
        for (uint32_t y = 0; y < raster.height; ++y) {
          // The module's rows hold 16-bit words in host order, aligned.
          inexact += sgi_count_changed16(reinterpret_cast<const uint16_t*>(data + y * rowStride),
                                         raster.width, raster.maxval);
        }
      }
      return true;
    };
    outcome = module.WritePlanes(output.descriptor(), raster, fill, settings, planeProgress);
  } else {
    progress.Stage(0.5, "planes");
    outcome = module.Write(output.descriptor(), &raster, settings, planeProgress);
  }
  if (outcome.ok()) progress.Complete();
  progress.End();
  if (!readFailure.empty()) {
    output.Discard();
    return Fail(readFailure);
  }
  if (outcome.cancelled) {
    output.Discard();
    return Cancelled(out);
  }
  if (!outcome.ok()) {
    output.Discard();
    return Fail("cannot write " + out + ": " + outcome.words);
  }
  if (byPlanes) noteInexact();
  if (!output.Commit(&error)) {
    return CancelRequested() ? Cancelled(out) : Fail("cannot write " + out + ": " + error);
  }
  if (const std::string note = SgiReadersNote(raster.planes); !options.quiet && !note.empty()) {
    Fail("note: " + input.name() + ": " + note, ExitOk);
  }
  if (!options.quiet && job.out != "-") {
    Say(input.name() + ": " + std::to_string(raster.width) + " x " + std::to_string(raster.height) +
        ", " + std::to_string(raster.planes) + (raster.planes == 1 ? " plane" : " planes") + ", " +
        std::to_string(raster.bits) + "-bit -> " + out + " (" +
        (runLength ? "run-length" : "verbatim") + ")");
  }
  return ExitOk;
}

}  // namespace

int RunEncode(const Options& options) {
  const bool batch = !options.outDir.empty();
  if (batch) {
    if (options.files.empty()) return Fail("encode -o DIR takes one IN or more", ExitUsage);
  } else if (options.files.size() != 2) {
    return Fail("encode takes IN and OUT.sgi (or IN... -o DIR)", ExitUsage);
  }
  if (!options.to.empty() && KindFromName(options.to) != FileKind::Sgi) {
    return Fail("encode writes SGI files; --to " + options.to + " names another format", ExitUsage);
  }
  if (!options.from.empty() && KindFromName(options.from) == FileKind::Unknown) {
    return Fail("unknown format " + options.from + " for --from", ExitUsage);
  }
  std::vector<Conversion> jobs;
  if (batch) {
    const std::string extension =
        options.to.empty() ? std::string("sgi") : ExtensionFor(options.to, FileKind::Sgi);
    for (size_t i = 0; i < options.files.size(); ++i)
      jobs.push_back({options.files[i], BatchOutput(options, i, extension)});
  } else {
    const std::string& out = options.files[1];
    if (const FileKind named = KindFromName(out); out != "-" && named != FileKind::Sgi) {
      return Fail("unknown extension for " + out + ": encode writes " + SgiNames + " files" +
                  (named == FileKind::Unknown
                       ? std::string()
                       : std::string("; decode writes ") + KindName(named) + " from SGI files"));
    }
    if (out == "-" && isatty(STDOUT_FILENO)) return RefuseTerminal();
    jobs.push_back({options.files[0], out});
  }
  const std::string overlap = batch ? "" : StandardOutputOverInput(jobs, options.quiet);
  if (!overlap.empty())
    return Fail("cannot encode " + jobs[0].in + ": " + overlap + "; nothing was written");
  SgiModule module;
  std::string error;
  if (!module.Load(options.modulePath, &error)) return Fail(error);
  if (!batch)
    return SingleJobStatus(
        EncodeOne(options, module, jobs[0], ProgressBar::WantedOnStderr(options.quiet)),
        options.quiet);
  if (!PrepareOutputFolder(options.outDir, &error)) return Fail(error);
  // One memory budget for the whole batch: its jobs run while their needs
  // fit in it together.
  return RunConversions(jobs, options.jobs, MemoryLimitOf(options), options.quiet, "encoded",
                        [&](const Conversion& c) { return EncodeOne(options, module, c, false); });
}

}  // namespace sgitool
