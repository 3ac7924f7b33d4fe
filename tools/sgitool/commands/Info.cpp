// info FILE...: each file's SGI header as it holds it and the image as the
// module describes it, one "key: value" a line (a blank line between
// files), or with --json one JSON object per file and line, with the same
// keys.
#include <cstdio>
#include <string>
#include <vector>

#include "Sgi/host/HostView.h"
#include "tools/sgitool/Messages.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/commands/Common.h"

namespace sgitool {

namespace {

struct Field {
  const char* key;
  std::string value;
  bool number;
};

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Render(const std::vector<Field>& fields, bool json) {
  std::string out;
  if (!json) {
    for (const Field& f : fields) out += std::string(f.key) + ": " + f.value + "\n";
    return out;
  }
  out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(fields[i].key) + ": " +
           (fields[i].number ? fields[i].value : JsonString(fields[i].value));
  }
  return out + "}\n";
}

const char* StorageName(uint8_t storage) {
  return storage == 0 ? "verbatim" : "run-length";
}

int InfoOne(const Options& options, SgiModule& module, const std::string& path, std::string* out) {
  InputFile input;
  std::string error;
  if (!input.Open(path, &error)) return Fail(error);
  SgiHeaderFields h;
  if (!AcceptSgiInput(module, input, SgiUse::Describe, MemoryLimitOf(options), &h, &error)) {
    return Fail(error);
  }
  ModuleDescription d;
  const ModuleOutcome outcome = module.Describe(input.descriptor(), &d);
  if (!outcome.ok()) {
    if (outcome.cancelled) return Fail("cancelled", ExitCancelled);
    return Fail(ReadOutcomeText(input, outcome));
  }
  const auto n = [](long long v) { return std::to_string(v); };
  std::vector<Field> fields = {
      {"file", input.name(), false},
      {"file_size", n(input.size()), true},
      {"magic", n(h.magic), true},
      {"storage", n(h.storage) + " (" + StorageName(h.storage) + ")", false},
      {"bpc", n(h.bpc), true},
      {"dimension", n(h.dimension), true},
      {"xsize", n(h.xsize), true},
      {"ysize", n(h.ysize), true},
      {"zsize", n(h.zsize), true},
      {"pixmin", n(h.pixmin), true},
      {"pixmax", n(h.pixmax), true},
      {"colormap", n(h.colormap), true},
      {"imagename", h.imagename, false},
      {"mode", n(d.mode) + " (" + ModeName(d.mode) + ")", false},
      {"columns", n(d.cols), true},
      {"rows", n(d.rows), true},
      {"depth", n(d.depth), true},
      {"planes", n(d.planes), true},
      {"row_stride", n(d.rowStride), true},
  };
  if (d.depth == 16) fields.push_back({"sample_maximum", n(d.sampleMaximum), true});
  *out += Render(fields, options.json);
  return ExitOk;
}

}  // namespace

int RunInfo(const Options& options) {
  if (options.files.empty()) return Fail("info takes one FILE or more", ExitUsage);
  SgiModule module;
  std::string error;
  if (!module.Load(options.modulePath, &error)) return Fail(error);
  int status = ExitOk;
  std::string printed;
  for (const std::string& path : options.files) {
    std::string text;
    if (!printed.empty() && !options.json) text = "\n";
    std::string record;
    const int one = InfoOne(options, module, path, &record);
    if (one == ExitCancelled) return one;
    if (one != ExitOk) {
      status = ExitFailed;
      continue;
    }
    text += record;
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    printed += text;
  }
  return status;
}

}  // namespace sgitool
