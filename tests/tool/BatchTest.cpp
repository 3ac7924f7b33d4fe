// Batches: one output per input in a folder, several jobs at once, a bad
// input among good ones named on its own line and counted in the summary,
// the processors shared out among the workers; and `info` over several
// files, as text and as JSON, of files the module refuses and of names of
// any bytes.
#if defined(SGITOOL_AVAILABLE)

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/TestSupport.h"
#include "tests/tool/ToolHarness.h"
#include "tools/sgitool/formats/Format.h"

extern char** environ;

namespace {

// Runs python3 -c SCRIPT ARG, its output captured.
tooltest::RunResult RunPython(const std::string& script, const std::string& arg) {
  tooltest::RunResult r;
  const std::string out = arg + ".out", err = arg + ".err";
  const std::string command = "/usr/bin/python3 -c '" +
                              [&] {
                                std::string quoted;
                                for (const char c : script)
                                  quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                                return quoted;
                              }() +
                              "' '" + arg + "' >'" + out + "' 2>'" + err + "'";
  const int status = std::system(command.c_str());
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::vector<uint8_t> o = testsupport::ReadBytes(out), e = testsupport::ReadBytes(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using tooltest::RunResult;
using tooltest::RunTool;
using tooltest::Samples;

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

struct Input {
  const char* name;
  Samples image;
  bool png;
};

TEST(ToolBatch, OneBadInputAmongGoodOnesFailsAloneAtAnyJobCount) {
  const Input inputs[] = {{"a.png", tooltest::Pattern(31, 17, 3, 255, 1), true},
                          {"b.ppm", tooltest::Pattern(8, 40, 3, 255, 2), false},
                          {"c.pam", tooltest::Pattern(64, 3, 4, 255, 3), false},
                          {"d.pam", tooltest::Pattern(5, 5, 1, 255, 4), false}};
  for (const char* jobs : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    TempDir dir;
    std::vector<std::string> args = {"encode", "-j", jobs, "-o", dir.File("out")};
    for (const Input& in : inputs) {
      if (in.png) {
        ASSERT_TRUE(tooltest::WritePng(dir.File(in.name), in.image, 2 /* RGB */, 8));
      } else {
        ASSERT_TRUE(WriteBytes(dir.File(in.name), tooltest::PnmBytes(in.image, true)));
      }
      args.push_back(dir.File(in.name));
    }
    ASSERT_TRUE(WriteBytes(dir.File("bad.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1}));
    args.insert(args.begin() + 6, dir.File("bad.png"));
    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // The failure names its input; the summary counts.
    EXPECT_EQ(tooltest::LineCount(r.err), 2) << r.err;
    EXPECT_NE(r.err.find(dir.File("bad.png")), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sgitool: encoded 4 of 5 files; 1 failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.out), 4) << r.out;
    EXPECT_EQ(Sorted(tooltest::ListFolder(dir.File("out"))),
              (std::vector<std::string>{"a.sgi", "b.sgi", "c.sgi", "d.sgi"}));

    // And back, all at once, into another folder.
    std::vector<std::string> back = {"decode", "-q",  "-j", jobs,
                                     "--to",   "pam", "-o", dir.File("back")};
    for (const std::string& name : Sorted(tooltest::ListFolder(dir.File("out")))) {
      back.push_back(dir.File("out/" + name));
    }
    const RunResult d = RunTool(back);
    EXPECT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(d.err, "");
    for (const Input& in : inputs) {
      const std::string stem = std::string(in.name).substr(0, 1);
      Samples s;
      ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("back/" + stem + ".pam")), &s)) << stem;
      EXPECT_EQ(s.values, in.image.values) << stem;
    }
  }
}

TEST(ToolBatch, TwoInputsWithOneOutputNameDoNotOverwriteEachOther) {
  TempDir dir;
  const Samples first = tooltest::Pattern(4, 4, 1, 255, 1);
  ASSERT_TRUE(WriteBytes(dir.File("x.pgm"), tooltest::PnmBytes(first, false)));
  ASSERT_TRUE(
      WriteBytes(dir.File("x.pam"), tooltest::PnmBytes(tooltest::Pattern(4, 4, 3, 255, 2), true)));
  const RunResult r =
      RunTool({"encode", "-q", "-o", dir.File("out"), dir.File("x.pgm"), dir.File("x.pam")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("another input of this batch writes it too"), std::string::npos) << r.err;
  Samples s;
  ASSERT_EQ(RunTool({"decode", "-q", dir.File("out/x.sgi"), dir.File("x-back.pgm")}).exitCode, 0);
  ASSERT_TRUE(tooltest::ParsePnm(ReadBytes(dir.File("x-back.pgm")), &s));
  EXPECT_EQ(s.values, first.values);
}

// A batch whose output would replace one of its own inputs is refused
// whole before its first job, whatever the order of the inputs and through
// links to the folder or to a file: every input is left as it was and
// nothing is written.
TEST(ToolBatch, AnOutputThatIsAnInputRefusesTheWholeBatch) {
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> inputs;  // in the folder "in", in this order
    const char* outDir;               // relative to the test's folder
    const char* link;                 // made before the run: "hard:FROM=TO" or "soft:FROM=TO"
    const char* victim;               // the input the output would replace
  };
  const Case cases[] = {
      {"encode: a.png's output is a.sgi, which comes after",
       "encode",
       {"a.png", "a.sgi"},
       "in",
       "",
       "a.sgi"},
      {"encode: the same, a.sgi first", "encode", {"a.sgi", "a.png"}, "in", "", "a.sgi"},
      {"encode: the folder through a link",
       "encode",
       {"a.png", "a.sgi"},
       "alias",
       "soft:in=alias",
       "a.sgi"},
      {"encode: an output name hard-linked to an input",
       "encode",
       {"b.png", "c.sgi"},
       "out",
       "hard:in/c.sgi=out/b.sgi",
       "c.sgi"},
      {"encode: an output name that links to an input",
       "encode",
       {"b.png", "c.sgi"},
       "out",
       "soft:../in/c.sgi=out/b.sgi",
       "c.sgi"},
      {"decode: a.sgi's output is a.png, another input",
       "decode",
       {"a.png", "a.sgi"},
       "in",
       "",
       "a.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("in").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir.File("out").c_str(), 0777), 0);
    const Samples image = tooltest::Pattern(6, 5, 3, 255, 7);
    std::vector<std::string> args = {c.command, "-q", "-j", "2", "-o", dir.File(c.outDir)};
    if (std::string(c.command) == "decode") {
      args.insert(args.end(), {"--to", "png"});
    }
    for (const std::string& name : c.inputs) {
      const std::string path = dir.File("in/" + name);
      if (name.find(".png") != std::string::npos) {
        ASSERT_TRUE(tooltest::WritePng(path, image, 2 /* RGB */, 8));
      } else {
        ASSERT_TRUE(WriteBytes(path, tooltest::VerbatimSgi(image, 1, 255, 3)));
      }
      args.push_back(path);
    }
    const std::string link = c.link;
    if (!link.empty()) {
      const size_t colon = link.find(':'), equals = link.find('=');
      const std::string from = link.substr(colon + 1, equals - colon - 1);
      const std::string to = dir.File(link.substr(equals + 1));
      if (link.rfind("hard", 0) == 0) {
        ASSERT_EQ(::link(dir.File(from).c_str(), to.c_str()), 0);
      } else {
        ASSERT_EQ(symlink(from.c_str(), to.c_str()), 0);
      }
    }
    std::vector<std::vector<uint8_t>> before;
    for (const std::string& name : c.inputs) before.push_back(ReadBytes(dir.File("in/" + name)));
    const std::vector<std::string> inFolder = Sorted(tooltest::ListFolder(dir.File("in")));
    const std::vector<std::string> outFolder = Sorted(tooltest::ListFolder(dir.File("out")));

    const RunResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(tooltest::LineCount(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("cannot run this batch"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir.File("in/") + c.victim), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      EXPECT_EQ(ReadBytes(dir.File("in/" + c.inputs[i])), before[i]) << c.inputs[i];
    }
    EXPECT_EQ(Sorted(tooltest::ListFolder(dir.File("in"))), inFolder);
    EXPECT_EQ(Sorted(tooltest::ListFolder(dir.File("out"))), outFolder);
  }
}

// On a terminal a batch shows one line per finished file, no bars; quiet
// shows nothing.
TEST(ToolBatch, OneLinePerFileOnATerminal) {
  TempDir dir;
  ASSERT_TRUE(
      WriteBytes(dir.File("a.pgm"), tooltest::PnmBytes(tooltest::Pattern(9, 9, 1, 255, 1), false)));
  ASSERT_TRUE(
      WriteBytes(dir.File("b.pgm"), tooltest::PnmBytes(tooltest::Pattern(9, 9, 1, 255, 2), false)));
  const auto ignore = [](const std::string&, pid_t) {};
  const std::vector<std::string> args = {
      "encode", "-j", "2", "-o", dir.File("out"), dir.File("a.pgm"), dir.File("b.pgm")};
  const RunResult shown = tooltest::RunToolOnTerminal(args, ignore);
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.err.find("[1/2] "), std::string::npos) << shown.err;
  EXPECT_NE(shown.err.find("[2/2] "), std::string::npos) << shown.err;
  EXPECT_EQ(shown.err.find("planes"), std::string::npos) << shown.err;
  std::vector<std::string> quietArgs = args;
  quietArgs.insert(quietArgs.begin() + 1, "-q");
  const RunResult quiet = tooltest::RunToolOnTerminal(quietArgs, ignore);
  EXPECT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

TEST(ToolInfo, SeveralFilesAsTextAndAsJson) {
  TempDir dir;
  const Samples image = tooltest::Pattern(3, 2, 1, 255, 1);
  std::vector<uint8_t> bytes = tooltest::VerbatimSgi(image, 1, 255, 2);
  const std::string name = "say \"hi\"";
  std::copy(name.begin(), name.end(), bytes.begin() + 24);
  ASSERT_TRUE(WriteBytes(dir.File("a.sgi"), bytes));
  ASSERT_TRUE(WriteBytes(dir.File("b.pgm"), tooltest::PnmBytes(image, false)));
  const std::string a = dir.File("a.sgi");

  const RunResult json = RunTool({"info", "--json", a, dir.File("b.pgm"), a});
  EXPECT_EQ(json.exitCode, 1);
  const std::string object =
      "{\"file\": \"" + a +
      "\", \"file_size\": 518, \"magic\": 474, \"storage\": 0, \"storage_name\": \"verbatim\", "
      "\"bpc\": 1, \"dimension\": 2, \"xsize\": 3, \"ysize\": 2, \"zsize\": 1, \"pixmin\": 0, "
      "\"pixmax\": 255, \"colormap\": 0, \"imagename\": \"say \\\"hi\\\"\", \"mode\": 1, "
      "\"mode_name\": \"gray\", \"columns\": 3, \"rows\": 2, \"depth\": 8, \"planes\": 1, "
      "\"row_stride\": 3}\n";
  // One object for every file named, the one refused among them.
  const std::string refused = "{\"file\": \"" + dir.File("b.pgm") +
                              "\", \"file_size\": 37, \"error\": \"a PGM image, not an SGI "
                              "image\", \"code\": -30501}\n";
  EXPECT_EQ(json.out, object + refused + object);
  EXPECT_EQ(tooltest::LineCount(json.err), 1) << json.err;
  EXPECT_NE(json.err.find("b.pgm is a PGM image, not an SGI image"), std::string::npos) << json.err;

  const RunResult text = RunTool({"info", a, a});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  const RunResult one = RunTool({"info", a});
  EXPECT_EQ(text.out, one.out + "\n" + one.out);
}

// Runs a batch with one more NAME=VALUE in its environment (or without
// SGI_THREADS when empty) and answers the most threads any of its worker
// processes had besides sgitool's own row threads (named, and shared out
// by a cap of sgitool's), looked at every few milliseconds while it ran;
// the most of those row threads in *rowThreads.
int MostWorkerThreads(const std::vector<std::string>& args, const std::string& setting,
                      int* rowThreads = nullptr) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("SGI_THREADS=", 0) != 0) environment.emplace_back(*e);
  }
  if (!setting.empty()) environment.push_back(setting);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {SGITOOL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, SGITOOL_PATH, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int most = 0, mostRows = 0;
  const std::string children =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::ifstream list(children);
    for (pid_t child; list >> child;) {
      int threads = 0, rows = 0;
      std::error_code gone;
      const std::string tasks = "/proc/" + std::to_string(child) + "/task";
      for (const auto& task : std::filesystem::directory_iterator(tasks, gone)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name)) continue;
        ++(name == sgitool::WorkerThreadName ? rows : threads);
      }
      most = std::max(most, threads);
      mostRows = std::max(mostRows, rows);
    }
    usleep(2000);
  }
  if (rowThreads != nullptr) *rowThreads = mostRows;
  return most;
}

// The processors are shared out among a batch's worker processes: the
// module's threads through SGI_THREADS, set for each worker to its share
// when the user has not set it, and the user's own value passed on
// untouched when they have. The module adds a thread only where the work
// pays for it, so the files are run-length noise, large enough that one
// more thread than the share pays for itself (about 0.8 ns a byte to
// decode; a thread pays when the work is at least 240 us times n (n + 1)).
TEST(ToolBatch, WorkersShareTheProcessorsAndKeepTheUsersSgiThreads) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  const long processors = CPU_COUNT(&set);  // what the batch shares out
  if (processors < 4) GTEST_SKIP() << "fewer than 4 processors";
  if (processors > 32) GTEST_SKIP() << "more processors than a test file keeps busy";
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "no /proc";
  TempDir dir;
  const int share = static_cast<int>(std::max(1L, processors / 2));
  const int more = share + 1;
  const uint64_t bytes = uint64_t{static_cast<uint64_t>(more)} * (more + 1) * 450000;
  const uint32_t width = 4000;
  const uint32_t rows = static_cast<uint32_t>(bytes / (width * 3) + 1);
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(rows) + "\n255\n";
  std::vector<uint8_t> noise(ppm.begin(), ppm.end());
  uint32_t state = 2463534242u;
  for (uint64_t i = 0; i < uint64_t{width} * rows * 3; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    noise.push_back(static_cast<uint8_t>(state >> 24));
  }
  ASSERT_TRUE(WriteBytes(dir.File("noise.ppm"), noise));
  const RunResult encoded = RunTool({"encode", "-q", dir.File("noise.ppm"), dir.File("in0.sgi")});
  ASSERT_EQ(encoded.exitCode, 0) << encoded.err;
  std::vector<std::string> args = {"decode", "-q", "-j", "2", "-o", dir.File("out"), "--to", "pam"};
  for (int i = 0; i < 6; ++i) {
    const std::string name = dir.File("in" + std::to_string(i) + ".sgi");
    if (i > 0) {
      std::filesystem::copy_file(dir.File("in0.sgi"), name);
    }
    args.push_back(name);
  }
  int rowThreads = 0;
  const int unset = MostWorkerThreads(args, "", &rowThreads);
  EXPECT_GE(unset, 1);
  EXPECT_LE(unset, share) << "each of 2 workers may use half of " << processors;
  EXPECT_LE(rowThreads, share) << "sgitool's own threads, within the share";
  EXPECT_EQ(MostWorkerThreads(args, "SGI_THREADS=1"), 1);
  // A value above the share is the user's to give.
  const int given = MostWorkerThreads(args, "SGI_THREADS=" + std::to_string(more));
  EXPECT_GT(given, share);
  EXPECT_LE(given, more);
}

// Each SGI file the module refuses: info shows its header as far as the
// file holds one (a 1 KB file claiming 32768 planes costs nothing), then
// the reason, in text and in JSON, which Python's strict parser takes.
TEST(ToolInfo, ShowsTheHeaderOfAnyFileAndThenWhyItIsRefused) {
  TempDir dir;
  struct Case {
    const char* name;
    testsupport::HeaderFields fields;
    size_t size;        // the file's bytes: the header cut, or room behind it
    const char* field;  // a "key: value" line info shows
    const char* reason;
  };
  const auto with = [](auto change) {
    testsupport::HeaderFields f;
    f.xsize = 4;
    f.ysize = 4;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"a header cut short", with([](auto&) {}), 100, "header_bytes: 100",
       "truncated: the file ends inside its header"},
      {"colormap 1", with([](auto& f) { f.colormap = 1; }), 600, "colormap: 1",
       "unsupported colormap: colormap 1"},
      {"dimension 0", with([](auto& f) { f.dimension = 0; }), 600, "dimension: 0",
       "unsupported dimension: dimension 0"},
      {"bpc 3", with([](auto& f) { f.bpc = 3; }), 600, "bpc: 3", "unsupported sample size: bpc 3"},
      {"xsize 0", with([](auto& f) { f.xsize = 0; }), 600, "xsize: 0", "an empty image"},
      {"32768 planes in 1 KB", with([](auto& f) {
         f.zsize = 32768;
         f.storage = 1;
       }),
       1024, "zsize: 32768", "too large: the header gives 32768 planes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = testsupport::MakeHeader(c.fields);
    bytes.resize(c.size, 0);
    ASSERT_TRUE(WriteBytes(dir.File("bad.sgi"), bytes));
    const RunResult text = RunTool({"info", dir.File("bad.sgi")});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_NE(text.out.find(std::string("\n") + c.field + "\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(std::string("\nerror: ") + c.reason), std::string::npos) << text.out;
    EXPECT_EQ(tooltest::LineCount(text.err), 1) << text.err;
    EXPECT_NE(text.err.find(c.reason), std::string::npos) << text.err;
    const RunResult json = RunTool({"info", "--json", dir.File("bad.sgi")});
    ASSERT_TRUE(
        WriteBytes(dir.File("info.json"), std::vector<uint8_t>(json.out.begin(), json.out.end())));
    const RunResult parsed =
        RunPython("import json, sys\nd = json.loads(open(sys.argv[1]).read())\nprint(d['error'])\n",
                  dir.File("info.json"));
    EXPECT_EQ(parsed.exitCode, 0) << json.out << parsed.err;
    EXPECT_EQ(parsed.out.rfind(c.reason, 0), 0u) << parsed.out;
  }
}

// File names and image names of any bytes: valid JSON whose strings give
// the bytes back (bytes that are not UTF-8 as \udcXX, which Python's
// surrogateescape turns back into the byte).
TEST(ToolInfo, JsonIsValidForEveryNameAndGivesItsBytesBack) {
  TempDir dir;
  const std::vector<std::string> names = {"plain.sgi",
                                          "caf\xc3\xa9.sgi",
                                          "raw\xff\xfe.sgi",
                                          "cut\xc3.sgi",
                                          "quote\"back\\slash.sgi",
                                          "tab\tnew\nline.sgi",
                                          "\xed\xa0\x80surrogate.sgi"};
  std::vector<uint8_t> bytes = tooltest::VerbatimSgi(tooltest::Pattern(2, 2, 1, 255, 1), 1, 255, 2);
  const std::string imagename = "n\xe9\x01";
  std::copy(imagename.begin(), imagename.end(), bytes.begin() + 24);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(WriteBytes(dir.File(name), bytes));
    const RunResult json = RunTool({"info", "--json", dir.File(name)});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    ASSERT_TRUE(
        WriteBytes(dir.File("info.json"), std::vector<uint8_t>(json.out.begin(), json.out.end())));
    const RunResult parsed = RunPython(
        "import json, sys, os\n"
        "d = json.loads(open(sys.argv[1], encoding='utf-8', errors='strict').read())\n"
        "sys.stdout.buffer.write(os.fsencode(d['file']) + b'|' +"
        " d['imagename'].encode('utf-8', 'surrogateescape'))\n",
        dir.File("info.json"));
    ASSERT_EQ(parsed.exitCode, 0) << json.out << parsed.err;
    EXPECT_EQ(parsed.out, dir.File(name) + "|" + imagename);
    unlink(dir.File(name).c_str());
  }
}

}  // namespace

#endif
