// info FILE...: each file's SGI header as it holds it (as far as it holds
// one) and the image as the module describes it, or the reason the module
// refuses it, one "key: value" a line (a blank line between files), or
// with --json one JSON object per file and line, for every FILE named:
// numbers as JSON numbers, the words for a number in a key of their own
// (storage_name, mode_name), and for a file refused its reason in error and
// the module's result code in code. A file refused also gets its one line
// on stderr, and the exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/sgitool/Messages.h"
#include "tools/sgitool/commands/Batch.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/commands/Common.h"

namespace sgitool {

namespace {

struct Field {
  const char* key;
  std::string value;
  bool number;
  bool textOnly = false;  // shown in text only (the words its JSON gives a key of its own)
  bool jsonOnly = false;
};

// The length of the UTF-8 sequence at p (at most `left` bytes), or 0 when
// the bytes there are not well-formed UTF-8; its code point in *code.
size_t Utf8Length(const unsigned char* p, size_t left, uint32_t* code) {
  const unsigned char c = p[0];
  size_t n = 0;
  uint32_t low = 0;
  *code = c;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, low = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, low = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, low = 0x10000;
  } else {
    return 0;
  }
  if (n > left) return 0;
  uint32_t v = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  if (v < low || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *code = v;
  return n;
}

// The C0 and C1 controls and DEL.
bool IsControl(uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F);
}

// A JSON string of any bytes: well-formed UTF-8 as it is, every other byte
// B as the escape \udcBB (the lone low surrogate U+DC00 + B), which a
// reader turns back into the byte (Python: surrogateescape), so any file
// name comes back exactly.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = bytes[i];
    uint32_t code = 0;
    const size_t n = Utf8Length(bytes + i, text.size() - i, &code);
    char escaped[8];
    if (n == 0) {
      std::snprintf(escaped, sizeof(escaped), "\\udc%02x", c);
      out += escaped;
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsControl(code)) {
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(code));
      out += escaped;
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out + "\"";
}

std::string Render(const std::vector<Field>& fields, bool json) {
  std::string out;
  if (!json) {
    for (const Field& f : fields) {
      if (!f.jsonOnly) out += std::string(f.key) + ": " + f.value + "\n";
    }
    return out;
  }
  for (const Field& f : fields) {
    if (f.textOnly) continue;
    out += (out.empty() ? "{" : ", ") + JsonString(f.key) + ": " +
           (f.number ? f.value : JsonString(f.value));
  }
  return out + "}\n";
}

const char* StorageName(uint8_t storage) {
  return storage == 0 ? "verbatim" : "run-length";
}

// The header's name as text: UTF-8 as it is, control characters, bytes
// that are not UTF-8 and the backslash (so that the text reads back
// unambiguously) as \xNN of each byte. JSON gets the bytes themselves,
// escaped as JsonString does.
std::string PrintableName(const std::string& name) {
  std::string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(name.data());
  for (size_t i = 0; i < name.size();) {
    uint32_t code = 0;
    size_t n = Utf8Length(bytes + i, name.size() - i, &code);
    if (n != 0 && !IsControl(code) && code != '\\') {
      out.append(name, i, n);
      i += n;
      continue;
    }
    for (const size_t end = i + (n == 0 ? 1 : n); i < end; ++i) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", bytes[i]);
      out += escaped;
    }
  }
  return out;
}

// The reason in an error line, without the "cannot open NAME: " or
// "cannot read NAME: " before it, nor the module's code after it.
std::string ReasonOf(const std::string& message, const std::string& name, int* code) {
  std::string reason = message;
  for (const char* lead : {"cannot open ", "cannot read ", ""}) {
    const std::string before = lead + name + ": ";
    if (reason.rfind(before, 0) == 0) {
      reason = reason.substr(before.size());
      break;
    }
  }
  if (reason.rfind(name + " is ", 0) == 0) reason = reason.substr(name.size() + 4);
  return WithoutCode(reason, code);
}

// The JSON record of a file that shows no header: its name, its size when
// it was opened, and why.
std::string ErrorRecord(const std::string& name, int64_t size, const std::string& message) {
  int code = 0;
  std::vector<Field> fields = {{"file", name, false}};
  if (size >= 0) fields.push_back({"file_size", std::to_string(size), true});
  fields.push_back({"error", ReasonOf(message, name, &code), false});
  if (code != 0) fields.push_back({"code", std::to_string(code), true});
  return Render(fields, true);
}

// Fills out with the file's record; a file refused after its header is
// shown leaves its one line in failure, for after the record.
int InfoOne(const Options& options, SgiModule& module, const std::string& path, std::string* out,
            std::string* failure) {
  InputFile input;
  std::string error;
  SpoolLimits spool;
  spool.most = MemoryLimitOf(options);
  spool.sgiOnly = true;
  if (!input.Open(path, &error, spool)) {
    if (options.json) *out = ErrorRecord(path == "-" ? "standard input" : path, -1, error);
    *failure = error;
    return ExitFailed;
  }
  SgiHeader header;
  const SgiVerdict verdict =
      CheckSgiInput(module, input, SgiUse::Describe, MemoryLimitOf(options), &header, &error);
  std::string refusal;
  if (verdict == SgiVerdict::NotSgi) {
    // A file that is no SGI image at all has no header to show; one that
    // is empty or holds the start of a header shows what it holds.
    header = ReadSgiHeader(input.descriptor());
    if (header.status != SGI_ERR_TRUNCATED || error.rfind(input.name() + ": ", 0) != 0) {
      if (options.json) *out = ErrorRecord(input.name(), input.size(), error);
      *failure = error;
      return ExitFailed;
    }
    refusal = error.substr(input.name().size() + 2);
  } else if (verdict != SgiVerdict::Accepted) {
    refusal = error;
  }
  const sgi_header& h = header.fields;
  const auto n = [](long long v) { return std::to_string(v); };
  std::vector<Field> fields = {
      {"file", input.name(), false},
      {"file_size", n(input.size()), true},
  };
  if (!header.whole()) fields.push_back({"header_bytes", n(h.header_bytes), true});
  const std::vector<Field> headerFields = {
      {"magic", n(h.magic), true},
      {"storage", n(h.storage) + " (" + StorageName(h.storage) + ")", false, true},
      {"storage", n(h.storage), true, false, true},
      {"storage_name", StorageName(h.storage), false, false, true},
      {"bpc", n(h.bpc), true},
      {"dimension", n(h.dimension), true},
      {"xsize", n(h.xsize), true},
      {"ysize", n(h.ysize), true},
      {"zsize", n(h.zsize), true},
      {"pixmin", n(h.pixmin), true},
      {"pixmax", n(h.pixmax), true},
      {"colormap", n(h.colormap), true},
      {"imagename", PrintableName(h.imagename), false, true},
      {"imagename", h.imagename, false, false, true},
  };
  fields.insert(fields.end(), headerFields.begin(), headerFields.end());
  if (verdict == SgiVerdict::Accepted) {
    sgi_info d{};
    const ModuleOutcome outcome = module.Describe(input.descriptor(), &d);
    if (outcome.cancelled) return Fail("cancelled", ExitCancelled);
    if (outcome.ok()) {
      char named[64];
      sgi_planes_name(d.mode, d.planes, named, sizeof(named));
      const std::string modeName = named;
      const std::vector<Field> description = {
          {"mode", n(d.mode) + " (" + modeName + ")", false, true},
          {"mode", n(d.mode), true, false, true},
          {"mode_name", modeName, false, false, true},
          {"columns", n(d.columns), true},
          {"rows", n(d.rows), true},
          {"depth", n(d.depth), true},
          {"planes", n(d.planes), true},
          {"row_stride", n(d.row_stride), true},
      };
      fields.insert(fields.end(), description.begin(), description.end());
      if (d.depth == 16) fields.push_back({"sample_maximum", n(d.sample_maximum), true});
    } else {
      refusal = ReadFailureOf(input, outcome);
    }
  }
  if (!refusal.empty()) {
    int code = 0;
    fields.push_back({"error", refusal, false, true});
    fields.push_back({"error", WithoutCode(refusal, &code), false, false, true});
    if (code != 0) fields.push_back({"code", n(code), true, false, true});
  }
  *out += Render(fields, options.json);
  if (!refusal.empty()) {
    *failure = "cannot read " + input.name() + ": " + refusal;
    return ExitFailed;
  }
  return ExitOk;
}

}  // namespace

int RunInfo(const Options& options) {
  if (options.files.empty()) return Fail("info takes one FILE or more", ExitUsage);
  // What info prints must not land in a file it reads.
  if (const std::string over = StandardOutputOverFiles(options.files, false); !over.empty())
    return Fail("cannot run info: " + over + "; nothing was written");
  SgiModule module;
  std::string error;
  if (!module.Load(options.modulePath, &error)) return Fail(error);
  int status = ExitOk;
  std::string printed;
  for (const std::string& path : options.files) {
    std::string text;
    if (!printed.empty() && !options.json) text = "\n";
    std::string record, failure;
    const int one = InfoOne(options, module, path, &record, &failure);
    if (one == ExitCancelled) return one;
    if (one != ExitOk) status = ExitFailed;
    if (!record.empty()) {
      text += record;
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
      printed += text;
    }
    if (!failure.empty()) Fail(failure);
  }
  return status;
}

}  // namespace sgitool
