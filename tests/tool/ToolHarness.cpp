/*
 * Runs a program as a child process for the tests and builds or decodes the image bytes they
 * compare. Each runner lists file actions for the child's descriptors, spawns it, reaps it through
 * a wait, and then reads the capture files, so the captured text is complete when the result is
 * returned. A terminal run also reads one stream live from a pseudo-terminal while the child
 * works. The image half passes everything through one interleaved sample array: a generator fills
 * it, writers turn it into PNM, PNG or SGI bytes, and readers fill it back from PNM or PNG.
 */
#include "tests/tool/ToolHarness.h"

#if defined(SGITOOL_AVAILABLE)

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/TestSupport.h"

// POSIX leaves this declaration to the program. The runners pass the test's own environment to the
// child through it.
extern char** environ;

namespace tooltest {

namespace {

// The returned pointers point into the strings of `storage`, so it must outlive the spawn call and
// must not change after this returns. The final null pointer ends the list, as exec-style calls
// require.
std::vector<char*> Argv(const std::vector<std::string>& args, std::vector<std::string>* storage) {
  storage->clear();
  storage->push_back(SGITOOL_PATH);
  storage->insert(storage->end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : *storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// A file that can't be opened gives an empty string, so a capture file that was never created
// reads the same as one that stayed empty.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Blocks until the child ends and reaps it, retrying when a signal interrupts the wait. Only the
// field that applies is set: after a normal exit `signal` stays 0, and after a fatal signal
// `exitCode` stays -1.
void Wait(pid_t pid, RunResult* result) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result->exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result->signal = WTERMSIG(status);
  }
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> all = {SGITOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram(all);
}

// Output goes to files and not pipes, so a child that writes a lot can't block on a full pipe
// while this process sits in the wait. The files live in a temporary folder that must last until
// both have been read.
RunResult RunProgram(const std::vector<std::string>& args) {
  testsupport::TempDir capture;
  const std::string outPath = capture.File("stdout");
  const std::string errPath = capture.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The argument list needs pointers to mutable characters, which the const `args` can't give,
  // hence the copy.
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  RunResult result;
  pid_t pid = -1;
  // The path is used as given, with no PATH search. When the spawn fails there is no child to wait
  // for, and the result keeps exitCode -1 with signal 0.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    Wait(pid, &result);
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  return result;
}

RunResult RunToolWith(const std::vector<std::string>& args, const RunSetup& setup) {
  testsupport::TempDir capture;
  const std::string outPath = capture.File("stdout");
  const std::string errPath = capture.File("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Being listed as closed wins over a descriptor given for the same stream, because both branches
  // below ask this first.
  const auto closed = [&setup](int fd) {
    for (const int c : setup.closed) {
      if (c == fd) return true;
    }
    return false;
  };
  if (closed(0)) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else if (setup.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (closed(1)) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (setup.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, setup.stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the child in the order they were added, so these duplicates are made after
  // streams 0 to 2 are in place, and a target of 0, 1 or 2 would replace that stream. A duplicate
  // doesn't inherit close-on-exec, so a descriptor such as the read end from FeedPipe survives
  // into the program under its new number.
  for (const auto& [ours, theirs] : setup.descriptors) {
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  }
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
  // Pointers are taken only once `environment` is complete, since adding a string later could move
  // the others and leave the pointers dangling.
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> storage;
  std::vector<char*> argv = Argv(args, &storage);
  RunResult result;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    Wait(pid, &result);
  }
  posix_spawn_file_actions_destroy(&actions);
  // With a descriptor supplied, the output went there and no capture file was made. With stdout
  // closed this still runs and yields an empty string.
  if (setup.stdoutFd < 0) result.out = Slurp(outPath);
  result.err = Slurp(errPath);
  return result;
}

// A pipe holds only a limited amount, so a large write on the calling thread would block before a
// reader had been started; the separate thread avoids that. If no pipe can be made, readEnd stays
// -1 and the thread isn't joinable.
PipeFeed FeedPipe(std::vector<uint8_t> bytes) {
  int ends[2];
  PipeFeed feed;
  // Close-on-exec keeps the write end out of spawned children. A child holding a copy of it would
  // never see end of file on its own input.
  if (pipe2(ends, O_CLOEXEC) != 0) return feed;
  feed.readEnd = ends[0];
  const int writeEnd = ends[1];
  feed.writer = std::thread([writeEnd, data = std::move(bytes)] {
    // A reader that stops early makes the write fail with EPIPE, not end
    // the test process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    // The mask belongs to this thread alone, so the rest of the test process keeps its handling of
    // SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(writeEnd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A pipe may take only part of the data in one call, so the next write resumes after the
      // bytes already accepted.
      done += static_cast<size_t>(n);
    }
    // Closing the last write end is what gives the reader its end of file, also after a failed
    // write.
    close(writeEnd);
  });
  return feed;
}

RunResult RunToolOnTerminal(const std::vector<std::string>& args,
                            const std::function<void(const std::string&, pid_t)>& onErr,
                            bool ownGroup) {
  RunResult result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  const char* slaveName = ptsname(master);
  testsupport::TempDir capture;
  const std::string outPath = capture.File("stdout");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // O_NOCTTY stops the terminal from becoming the child's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 2, slaveName, O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_addclose(&actions, master);
  std::vector<std::string> storage;
  std::vector<char*> argv = Argv(args, &storage);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // A group of 0 means the child's own pid becomes its group id, which is what makes a kill on
    // the negated pid reach the whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(master);
    return result;
  }
  // Read until the child has gone and the terminal is drained.
  for (;;) {
    // The 100 ms limit lets the loop check on the child even when another process still holds the
    // terminal open and no hang-up arrives.
    pollfd fd = {master, POLLIN, 0};
    const int ready = poll(&fd, 1, 100);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof(buffer));
      if (n > 0) {
        result.err.append(buffer, static_cast<size_t>(n));
        // The callback gets all the text so far and not just the new piece, so it can search for a
        // phrase that arrived split over two reads. The child isn't reaped yet at this point, so
        // its pid can't have been reused.
        onErr(result.err, pid);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: the last holder of the terminal's other side closed it
    }
    int status = 0;
    // The child is polled only after a quiet interval, when no output was waiting to be read.
    // Setting pid to -1 records that it has been reaped, so the wait after the loop is skipped.
    if (ready == 0 && waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
      pid = -1;
      break;
    }
    if (ready < 0 && errno != EINTR) break;
  }
  // Reached with a live pid when the terminal closed first: the child may still be running or not
  // yet reaped.
  if (pid > 0) Wait(pid, &result);
  close(master);
  result.out = Slurp(outPath);
  return result;
}

// Counts newlines, plus one for an unfinished last line: "a\nb" gives 2, "a\n" gives 1 and an
// empty text 0.
int LineCount(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// Names come in the order the system returns them, so callers that compare lists need to sort.
// Subfolders are included, and a folder that can't be opened gives an empty list.
std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// The same arguments give the same image, because the noise comes from a small generator seeded
// here and not from a system source.
Samples Pattern(uint32_t width, uint32_t height, uint32_t channels, uint32_t maxval,
                uint32_t seed) {
  Samples image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.maxval = maxval;
  image.values.resize(size_t{width} * height * channels);
  uint32_t state = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        uint32_t v;
        // Row and channel together pick the kind of content, so neighbouring channels of one row
        // differ: in row 0, channel 0 has runs, channel 1 a ramp, channel 2 noise and channel 3
        // extremes.
        switch ((y + c) % 4) {
          case 0:
            v = (x / 5) * 37 + c;
            break;  // runs
          case 1:
            // The ramp reaches maxval exactly at the last column. The product is taken in 64 bits
            // so it can't wrap, and a width of 1 divides by 1 instead of 0.
            v = static_cast<uint32_t>((uint64_t{x} * maxval) / (width - 1 ? width - 1 : 1));
            break;
          case 2:
            v = (state >> 8);
            break;  // noise
          default:
            v = x % 2 ? maxval : 0;
            break;  // extremes
        }
        // Taking the remainder by maxval + 1 keeps maxval itself: with 255, a value of 255 stays
        // and 256 becomes 0. This needs maxval below the largest 32-bit value, where the sum would
        // wrap to 0.
        image.values[(size_t{y} * width + x) * channels + c] = v % (maxval + 1);
      }
    }
  }
  return image;
}

std::vector<uint8_t> PnmBytes(const Samples& image, bool pam) {
  std::string header;
  if (pam) {
    header = "P7\nWIDTH " + std::to_string(image.width) + "\nHEIGHT " +
             std::to_string(image.height) + "\nDEPTH " + std::to_string(image.channels) +
             "\nMAXVAL " + std::to_string(image.maxval) + "\n# a comment line\nENDHDR\n";
  } else {
    // Without `pam`, any channel count other than 1 is labelled P6, so the image must then have 1
    // or 3 channels.
    header = std::string(image.channels == 1 ? "P5" : "P6") + "\n# made by the tests\n" +
             std::to_string(image.width) + " " + std::to_string(image.height) + "\n" +
             std::to_string(image.maxval) + "\n";
  }
  std::vector<uint8_t> bytes(header.begin(), header.end());
  for (uint32_t v : image.values) {
    // Above 255 a sample takes two bytes, high byte first: 600 is written as 2, 88.
    if (image.maxval > 255) bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

// Header values are stored in `image` as they are parsed, so after a false result its fields may
// have changed.
bool ParsePnm(const std::vector<uint8_t>& bytes, Samples* image) {
  const std::string text(bytes.begin(), bytes.end());
  size_t data = 0;
  if (text.rfind("P7\n", 0) == 0) {
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return false;
    data = end + 7;
    auto field = [&](const char* key) -> long {
      // The leading newline makes the key match only at the start of a line, and a match beyond
      // ENDHDR is pixel data, not a field. The 2 added below skips that newline and the space
      // after the key.
      const size_t at = text.find(std::string("\n") + key + " ");
      if (at == std::string::npos || at > end) return -1;
      return std::strtol(text.c_str() + at + std::strlen(key) + 2, nullptr, 10);
    };
    image->width = static_cast<uint32_t>(field("WIDTH"));
    image->height = static_cast<uint32_t>(field("HEIGHT"));
    image->channels = static_cast<uint32_t>(field("DEPTH"));
    image->maxval = static_cast<uint32_t>(field("MAXVAL"));
  } else if (text.rfind("P5\n", 0) == 0 || text.rfind("P6\n", 0) == 0) {
    unsigned w = 0, h = 0, m = 0;
    int consumed = 0;
    if (std::sscanf(text.c_str() + 3, "%u %u\n%u%n", &w, &h, &m, &consumed) != 3) return false;
    // Exactly one whitespace byte separates maxval from the samples. For "P5\n9 9\n255\n" the scan
    // starts at 3 and consumes 7, so the data begins at 3 + 7 + 1 = 11.
    data = 3 + static_cast<size_t>(consumed) + 1;
    image->width = w;
    image->height = h;
    image->maxval = m;
    image->channels = text[1] == '5' ? 1 : 3;
  } else {
    return false;
  }
  const size_t count = size_t{image->width} * image->height * image->channels;
  const size_t bytesPer = image->maxval > 255 ? 2 : 1;
  // The size must match exactly, so both truncated data and trailing bytes are refused, and this
  // happens before anything is allocated for the samples.
  if (bytes.size() != data + count * bytesPer) return false;
  image->values.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = bytes.data() + data + i * bytesPer;
    image->values[i] = bytesPer == 2 ? (uint32_t{p[0]} << 8) | p[1] : p[0];
  }
  return true;
}

namespace {

// Handed to libpng as its error pointer, so the error handler can find the jump target of the call
// in progress.
struct PngFailure {
  std::jmp_buf jump;
};

// libpng requires that an error handler doesn't return, so this jumps back to the setjmp in
// WritePng or ReadPng, which then frees the structures, closes the file and answers false.
extern "C" void TestPngError(png_structp png, png_const_charp) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::longjmp(failure->jump, 1);
}

extern "C" void TestPngWarning(png_structp, png_const_charp) {}

}  // namespace

bool WritePng(const std::string& path, const Samples& image, int colorType, int bitDepth,
              const std::vector<uint8_t>& palette, const std::vector<uint8_t>& alpha,
              bool interlace) {
  // Packed rows first, with no C++ object made after setjmp.
  const uint32_t channels = image.channels;
  const size_t rowBits = size_t{image.width} * channels * static_cast<size_t>(bitDepth);
  // Rounds up to whole bytes, as each PNG row starts on a byte boundary: five 2-bit samples are 10
  // bits and take 2 bytes.
  const size_t rowBytes = (rowBits + 7) / 8;
  std::vector<uint8_t> pixels(rowBytes * image.height, 0);
  std::vector<png_bytep> rows(image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    uint8_t* row = pixels.data() + y * rowBytes;
    rows[y] = row;
    for (uint32_t i = 0; i < image.width * channels; ++i) {
      const uint32_t v = image.values[size_t{y} * image.width * channels + i];
      if (bitDepth == 16) {
        row[2 * i] = static_cast<uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(v);
      } else if (bitDepth == 8) {
        row[i] = static_cast<uint8_t>(v);
      } else {
        const size_t bit = size_t{i} * static_cast<size_t>(bitDepth);
        // Small samples are packed from the high bits down: at 2 bits, sample 1 starts at bit 2
        // and is shifted left by 8 - 2 - 2 = 4. The bytes start at zero, so OR is enough, but a
        // value wider than bitDepth would spill into its neighbour.
        row[bit / 8] |= static_cast<uint8_t>(v << (8 - bitDepth - bit % 8));
      }
    }
  }
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  PngFailure failure;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, TestPngError, TestPngWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(failure.jump)) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, image.width, image.height, bitDepth, colorType,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(palette.data()),
                 static_cast<int>(palette.size() / 3));
  }
  if (!alpha.empty()) {
    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only on closing, so a failed close counts as a failed write.
  return std::fclose(file) == 0;
}

bool ReadPng(const std::string& path, Samples* image, int* bitDepth) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  PngFailure failure;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, TestPngError, TestPngWarning);
  png_infop info = png_create_info_struct(png);
  if (setjmp(failure.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  // The identity transform leaves samples as stored. The rows belong to `info`, so they must be
  // copied out before the structures are destroyed.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const uint32_t channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  png_bytepp rows = png_get_rows(png, info);
  image->width = width;
  image->height = height;
  image->channels = channels;
  image->maxval = depth == 16 ? 65535 : 255;
  image->values.resize(size_t{width} * height * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t i = 0; i < width * channels; ++i) {
      // 16-bit samples are joined from two bytes, high byte first. Otherwise one byte is taken per
      // sample, which holds for 8-bit files but not for packed smaller depths.
      image->values[size_t{y} * width * channels + i] =
          depth == 16 ? (uint32_t{rows[y][2 * i]} << 8) | rows[y][2 * i + 1] : rows[y][i];
    }
  }
  *bitDepth = depth;
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return true;
}

std::vector<uint8_t> VerbatimSgi(const Samples& image, int bpc, uint32_t pixmax,
                                 uint16_t dimension) {
  testsupport::HeaderFields fields;
  fields.storage = 0;
  fields.bpc = static_cast<uint8_t>(bpc);
  fields.dimension = dimension;
  // The header sizes are 16-bit fields, so width, height and channels must each be at most 65535
  // to be kept whole.
  fields.xsize = static_cast<uint16_t>(image.width);
  fields.ysize = static_cast<uint16_t>(image.height);
  fields.zsize = static_cast<uint16_t>(image.channels);
  fields.pixmax = pixmax;
  std::vector<uint8_t> bytes = testsupport::MakeHeader(fields);
  for (uint32_t c = 0; c < image.channels; ++c) {
    // Testing before decrementing lets an unsigned counter run from height - 1 down to 0, and a
    // height of 0 writes no rows.
    for (uint32_t row = image.height; row-- > 0;) {  // bottom row first
      for (uint32_t x = 0; x < image.width; ++x) {
        const uint32_t v = image.At(x, row, c);
        if (bpc == 2) {
          testsupport::PutBe16(&bytes, static_cast<uint16_t>(v));
        } else {
          bytes.push_back(static_cast<uint8_t>(v));
        }
      }
    }
  }
  return bytes;
}

}  // namespace tooltest

#endif
