/*
 * Numbered inputs such as shot.%04d.png become a plain list of files, and each output's path is
 * worked out from the input's name or frame number. ResolveSequences comes first: it checks the
 * options against each other and rewrites them in place, leaving files and frames as parallel
 * lists in which -1 marks an input without a frame number. BatchOutput then takes an index into
 * those lists and builds one output path. Both rest on FramePattern, which splits a path into the
 * text before the number, the number's width and the text after it.
 */
#include "tools/sgitool/Sequence.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "tools/sgitool/ImageFile.h"
#include "tools/sgitool/commands/Batch.h"
#include "tools/sgitool/commands/Command.h"
#include "tools/sgitool/formats/Formats.h"

namespace sgitool {

namespace {

// The most digits a frame number has, and the most frames a range names.
constexpr int MostDigits = 18;
// ResolveSequences checks this before a range is expanded, which bounds the lists that one range
// can fill for an input.
constexpr int64_t MostFrames = 1000000;

bool Exists(const std::string& path) {
  struct stat info;
  // stat follows links, so a link whose target is gone counts as not existing; a folder counts as
  // existing.
  return stat(path.c_str(), &info) == 0;
}

// A path's folder ("" for none) and its last component.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"", path};
  // The slash stays with the folder, so folder and name joined give the path again: "in/a.png" is
  // "in/" and "a.png".
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The name without folder and extension, as a batch's output takes it.
std::string BaseName(const std::string& in) {
  if (in == "-") return "stdin";
  std::string base = SplitPath(in).second;
  const size_t dot = base.find_last_of('.');
  // Only the last extension goes, "a.tar.gz" becoming "a.tar", and a leading dot is no extension:
  // ".hidden" stays whole.
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  return base.empty() ? "stdin" : base;
}

// The pattern at `at` in name, or false: "%d", "%0Nd", or a run of '#'.
// *length receives the pattern's characters.
bool PatternAt(const std::string& name, size_t at, int* width, size_t* length) {
  if (name[at] == '#') {
    size_t end = at;
    while (end < name.size() && name[end] == '#') ++end;
    *width = static_cast<int>(end - at);
    *length = end - at;
    return *width <= MostDigits;
  }
  if (name[at] != '%') return false;
  size_t i = at + 1;
  int digits = 0;
  // A width is read only after a '0': "%04d" gives width 4 and length 4, "%d" gives width 0 and
  // length 2, while "%4d" and "%0d" are no patterns.
  if (i < name.size() && name[i] == '0') {
    ++i;
    const size_t start = i;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9')
      digits = digits * 10 + (name[i++] - '0');
    if (i == start || digits < 1 || digits > MostDigits) return false;
  }
  if (i >= name.size() || name[i] != 'd') return false;
  *width = digits;
  *length = i + 1 - at;
  return true;
}

}  // namespace

bool FramePattern::Matches(const std::string& name, int64_t* frame) const {
  // At least one character must remain for the number; this also keeps the text before and the
  // text after from overlapping in a short name.
  if (name.size() <= before.size() + after.size()) return false;
  if (name.compare(0, before.size(), before) != 0) return false;
  if (name.compare(name.size() - after.size(), after.size(), after) != 0) return false;
  const std::string digits = name.substr(before.size(), name.size() - before.size() - after.size());
  // Any number of 18 digits fits int64_t, so the stoll below cannot go out of range.
  if (digits.size() > static_cast<size_t>(MostDigits)) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // Padded to width, or longer without a leading zero; unpadded: no
  // leading zero but in "0".
  const size_t w = static_cast<size_t>(width > 0 ? width : 1);
  // Each frame has exactly one accepted spelling, the one Name gives. With width 4, "0012" and
  // "12345" match, but "012" and "00123" do not; without a width, "7" matches and "07" does not.
  if (digits.size() < w || (digits.size() > w && digits[0] == '0')) return false;
  *frame = std::stoll(digits);
  return true;
}

std::string FramePattern::Name(int64_t frame) const {
  std::string number = std::to_string(frame);
  // The width is a minimum: with width 4, frame 7 becomes "0007" and 12345 keeps its five digits.
  if (number.size() < static_cast<size_t>(width))
    number.insert(0, static_cast<size_t>(width) - number.size(), '0');
  return before + number + after;
}

// False has two meanings that callers tell apart by *error: left untouched when the path has no
// frame number, set when it has more than one. Only the last component is searched; a pattern in a
// folder's name is plain text.
bool ParseFramePattern(const std::string& path, FramePattern* pattern, std::string* error) {
  const auto [folder, name] = SplitPath(path);
  bool found = false;
  for (size_t i = 0; i < name.size(); ++i) {
    int width = 0;
    size_t length = 0;
    if (!PatternAt(name, i, &width, &length)) continue;
    if (found) {
      *error = path + " holds more than one frame number";
      return false;
    }
    found = true;
    pattern->before = folder + name.substr(0, i);
    pattern->width = width;
    pattern->after = name.substr(i + length);
    // Together with the loop's own step this passes the whole pattern, so the rest of a "####" is
    // not taken for a second number.
    i += length - 1;
  }
  return found;
}

// "5" gives 5 for both ends and "3-7" gives 3 and 7. "7-3", "-5" and "1-2-3" are refused, the last
// because its second part still holds a dash. The results may be partly written when it answers
// false.
bool ParseFrameRange(const std::string& text, int64_t* first, int64_t* last) {
  const size_t dash = text.find('-');
  const auto number = [](const std::string& digits, int64_t* value) {
    if (digits.empty() || digits.size() > static_cast<size_t>(MostDigits)) return false;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
    }
    *value = std::stoll(digits);
    return true;
  };
  if (dash == std::string::npos) return number(text, first) && number(text, last);
  return number(text.substr(0, dash), first) && number(text.substr(dash + 1), last) &&
         *first <= *last;
}

namespace {

// The frames of a pattern: those of the range, or the files there are.
bool ExpandPattern(const std::string& input, const FramePattern& pattern, bool ranged,
                   int64_t first, int64_t last, std::vector<std::string>* files,
                   std::vector<int64_t>* frames, std::string* error) {
  if (ranged) {
    // The names of a range are built without looking whether the files exist.
    for (int64_t f = first; f <= last; ++f) {
      files->push_back(pattern.Name(f));
      frames->push_back(f);
    }
    return true;
  }
  const std::string folder = SplitPath(pattern.before).first;
  FramePattern inFolder = pattern;
  // Directory entries come without a folder, so the folder is cut from the pattern for the
  // comparison and put back in front of each match.
  inFolder.before = pattern.before.substr(folder.size());
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  std::vector<std::pair<int64_t, std::string>> found;
  if (dir != nullptr) {
    while (const dirent* entry = readdir(dir)) {
      int64_t frame = 0;
      if (inFolder.Matches(entry->d_name, &frame))
        found.emplace_back(frame, folder + entry->d_name);
    }
    closedir(dir);
  }
  // A folder that cannot be opened ends here too, with the same message as one without a match.
  if (found.empty()) {
    *error = "no file matches " + input + " (or give --frames FIRST-LAST)";
    return false;
  }
  // Pairs sort by frame number first, so shot.9.png comes before shot.10.png, which an order by
  // name would reverse.
  std::sort(found.begin(), found.end());
  for (const auto& [frame, path] : found) {
    files->push_back(path);
    frames->push_back(frame);
  }
  return true;
}

}  // namespace

// The steps depend on their order: an output pattern is first turned into outDir and nameFormat,
// then the case without a folder is settled, then inputs are expanded, and only then is the name
// checked against the full list. On false the options may already be partly changed.
bool ResolveSequences(Options* options, std::string* error) {
  int64_t first = 0, last = -1;
  const bool ranged = !options->frameRange.empty();
  if (ranged) {
    if (!ParseFrameRange(options->frameRange, &first, &last)) {
      *error = "--frames takes FIRST-LAST (0 or more, FIRST at most LAST) or one frame";
      return false;
    }
    // The range holds last - first + 1 frames, so 0-999999 is just allowed and 0-1000000 is not.
    if (last - first >= MostFrames) {
      *error = "--frames names more than " + std::to_string(MostFrames) + " frames";
      return false;
    }
  }
  const auto isSequence = [](const std::string& in, FramePattern* pattern, std::string* why) {
    // An existing file wins over the pattern reading, so a file really called "a#1.png" is taken
    // as it is. A name with two frame numbers answers false and fills why, which callers must
    // check.
    return in != "-" && !Exists(in) && ParseFramePattern(in, pattern, why);
  };
  std::string why;
  FramePattern pattern;
  // "encode shot.%04d.png sgi/shot.%04d.sgi": the output pattern names the
  // outputs in its folder.
  if (options->outDir.empty() && options->files.size() == 2 &&
      isSequence(options->files[0], &pattern, &why)) {
    FramePattern outPattern;
    std::string outWhy;
    if (!ParseFramePattern(options->files[1], &outPattern, &outWhy)) {
      *error = outWhy.empty() ? "the numbered input " + options->files[0] +
                                    " needs an output pattern (such as out.%04d.sgi) or -o DIR"
                              : outWhy;
      return false;
    }
    if (!options->nameFormat.empty()) {
      *error = "give the outputs' names once: an output pattern or --name";
      return false;
    }
    const auto [folder, name] = SplitPath(options->files[1]);
    // From here the pair is treated like -o and --name: "sgi/shot.%04d.sgi" gives outDir "sgi/"
    // and nameFormat "shot.%04d.sgi", and only the input stays in files.
    options->outDir = folder.empty() ? "." : folder;
    options->nameFormat = name;
    options->files.pop_back();
  }
  // Set when the first of two words holds more than one frame number; without this check it would
  // pass for a plain file name.
  if (!why.empty()) {
    *error = why;
    return false;
  }
  // Without -o the command's words are IN and OUT, and OUT is no input.
  if (options->outDir.empty()) {
    if (!options->files.empty() && isSequence(options->files[0], &pattern, &why)) {
      *error = "a numbered input needs -o DIR or an output pattern (such as out.%04d.sgi)";
      return false;
    }
    if (ranged) {
      *error = "--frames applies to a numbered input (shot.%04d.png or shot.####.png)";
      return false;
    }
    if (!options->nameFormat.empty()) {
      *error = "--name names the outputs of a batch: give -o DIR too";
      return false;
    }
    // No frame numbers here, but the list keeps the length of files.
    options->frames.assign(options->files.size(), -1);
    return true;
  }
  std::vector<std::string> files;
  std::vector<int64_t> frames;
  bool anySequence = false;
  for (const std::string& in : options->files) {
    if (!isSequence(in, &pattern, &why)) {
      if (!why.empty()) {
        *error = why;
        return false;
      }
      files.push_back(in);
      // Files and frames must grow together, since an index into one is used for the other.
      frames.push_back(-1);
      continue;
    }
    anySequence = true;
    // The same range applies to each numbered input, in the order the inputs were given.
    if (!ExpandPattern(in, pattern, ranged, first, last, &files, &frames, error)) return false;
  }
  if (ranged && !anySequence) {
    *error = "--frames applies to a numbered input (shot.%04d.png or shot.####.png)";
    return false;
  }
  options->files = std::move(files);
  options->frames = std::move(frames);
  if (options->nameFormat.empty()) return true;

  const std::string& name = options->nameFormat;
  if (name.find('/') != std::string::npos) {
    *error = "--name " + name + " is a name in -o DIR, without a folder";
    return false;
  }
  FramePattern namePattern;
  why.clear();
  const bool numbered = ParseFramePattern(name, &namePattern, &why);
  if (!why.empty()) {
    *error = why;
    return false;
  }
  // A fixed name is accepted for a single input only; several outputs would all get the same path.
  if (!numbered && name.find("%s") == std::string::npos && options->files.size() > 1) {
    *error = "--name " + name +
             " gives every output one name; put %s (the input's name) or a frame number "
             "(%04d, ####) in it";
    return false;
  }
  if (numbered) {
    for (size_t i = 0; i < options->files.size(); ++i) {
      // One plain input among numbered ones is enough to refuse, as it has no number to put into
      // the name.
      if (options->frames[i] < 0) {
        *error = "--name " + name + " numbers the outputs by frame, and " + options->files[i] +
                 " is no numbered input";
        return false;
      }
    }
  }
  // The outputs' format from their names, where --to does not give it.
  const FileKind byName = KindFromName(name);
  if (byName != FileKind::Unknown) {
    if (options->command == "encode" && byName != FileKind::Sgi) {
      *error = "encode writes SGI files; --name " + name + " names " + KindName(byName) + " files";
      return false;
    }
    if (options->command == "decode") {
      if (options->to.empty()) {
        // The extension stands in for --to: "shot.%04d.png" sets it to "png".
        options->to = name.substr(name.find_last_of('.') + 1);
      } else if (KindFromName(options->to) != byName) {
        *error = "--to " + options->to + " contradicts --name " + name + ", which names " +
                 KindName(byName) + " files; give one of them";
        return false;
      }
    }
  }
  return true;
}

std::string BatchOutput(const Options& options, size_t index, const std::string& extension) {
  const std::string& in = options.files[index];
  if (options.nameFormat.empty()) return OutputInFolder(in, options.outDir, extension);
  std::string name = options.nameFormat;
  FramePattern pattern;
  std::string why;
  const int64_t frame = index < options.frames.size() ? options.frames[index] : -1;
  // The number is filled in before %s, so a '#' or "%d" in an input's own name is not taken for
  // the frame's place.
  if (frame >= 0 && ParseFramePattern(name, &pattern, &why)) name = pattern.Name(frame);
  const std::string base = BaseName(in);
  // The search goes on after the inserted name; an input whose name itself holds "%s" would
  // otherwise be replaced without end.
  for (size_t at = name.find("%s"); at != std::string::npos; at = name.find("%s", at + base.size()))
    name.replace(at, 2, base);
  std::string folder = options.outDir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // With outDir "sgi/" and the name "%s.sgi", "in/a.png" becomes "sgi/a.sgi"; for the current
  // folder the name stands alone, without "./".
  return folder == "." ? name : folder + "/" + name;
}

}  // namespace sgitool
