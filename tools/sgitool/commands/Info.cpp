// info FILE...: each file's SGI header as it holds it (as far as it holds
// one) and the image as the module describes it, or the reason the module
// refuses it, one "key: value" a line (a blank line between files), or
// with --json one JSON object per file and line, with the same keys. A
// file refused also gets its one line on stderr, and the exit status 1.
#include <cstdio>
#include <string>
#include <vector>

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

// The length of the UTF-8 sequence at p (at most `left` bytes), or 0 when
// the bytes there are not well-formed UTF-8.
size_t Utf8Length(const unsigned char* p, size_t left) {
  const unsigned char c = p[0];
  size_t n = 0;
  uint32_t low = 0;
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
  uint32_t code = c & (0xFF >> (n + 1));
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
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
    const size_t n = Utf8Length(bytes + i, text.size() - i);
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
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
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

// The header's name as text: printable ASCII as it is, other bytes as
// \xNN (JSON gets the bytes themselves, escaped as JsonString does).
std::string PrintableName(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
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
  if (!input.Open(path, &error, spool)) return Fail(error);
  SgiHeader header;
  const SgiVerdict verdict =
      CheckSgiInput(module, input, SgiUse::Describe, MemoryLimitOf(options), &header, &error);
  std::string refusal;
  if (verdict == SgiVerdict::NotSgi) {
    // A file that is no SGI image at all has no header to show; one that
    // is empty or holds the start of a header shows what it holds.
    header = ReadSgiHeader(input.descriptor());
    if (header.status != SGI_ERR_TRUNCATED || error.rfind(input.name() + ": ", 0) != 0)
      return Fail(error);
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
      {"storage", n(h.storage) + " (" + StorageName(h.storage) + ")", false},
      {"bpc", n(h.bpc), true},
      {"dimension", n(h.dimension), true},
      {"xsize", n(h.xsize), true},
      {"ysize", n(h.ysize), true},
      {"zsize", n(h.zsize), true},
      {"pixmin", n(h.pixmin), true},
      {"pixmax", n(h.pixmax), true},
      {"colormap", n(h.colormap), true},
      {"imagename", options.json ? std::string(h.imagename) : PrintableName(h.imagename), false},
  };
  fields.insert(fields.end(), headerFields.begin(), headerFields.end());
  if (verdict == SgiVerdict::Accepted) {
    sgi_info d{};
    const ModuleOutcome outcome = module.Describe(input.descriptor(), &d);
    if (outcome.cancelled) return Fail("cancelled", ExitCancelled);
    if (outcome.ok()) {
      const std::vector<Field> description = {
          {"mode", n(d.mode) + " (" + sgi_mode_name(d.mode) + ")", false},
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
  if (!refusal.empty()) fields.push_back({"error", refusal, false});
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
