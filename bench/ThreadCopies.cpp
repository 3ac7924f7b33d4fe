/*
 * Sets SGI_THREADS for the life of a ThreadsVariable and hands out one loaded copy of the module
 * for each thread count. A row makes its ThreadsVariable first and then calls CopyFor, so the
 * copy's first batch sees that count. The variable belongs to the whole process, so two of these
 * objects must not overlap with different counts.
 */
#include "bench/ThreadCopies.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace sgibench {

namespace {

// SGI_THREADS as the run was started with.
const std::optional<std::string>& RunValue() {
  static const std::optional<std::string> value = []() -> std::optional<std::string> {
    const char* text = std::getenv("SGI_THREADS");
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  }();
  return value;
}

}  // namespace

std::string CountName(int threads) {
  return threads == 0 ? std::string("all") : std::to_string(threads);
}

std::string CountWords(int threads) {
  return "module at " + CountName(threads) + (threads == 1 ? " thread" : " threads");
}

ThreadsVariable::ThreadsVariable(int threads) {
  // Captures the run's value before the first change; read any later, it would be this row's own
  // setting.
  RunValue();
  if (threads == 0) {
    unsetenv("SGI_THREADS");
  } else {
    setenv("SGI_THREADS", std::to_string(threads).c_str(), 1);
  }
}

ThreadsVariable::~ThreadsVariable() {
  if (RunValue()) {
    setenv("SGI_THREADS", RunValue()->c_str(), 1);
  } else {
    unsetenv("SGI_THREADS");
  }
}

const refhost::Module* CopyFor(int threads, std::string* why) {
  static std::map<int, std::unique_ptr<refhost::Module>> copies;
  static std::map<int, std::string> errors;
  auto& slot = copies[threads];
  // A failure is remembered by its text, so a count that failed once is not tried again.
  if (!slot && errors[threads].empty()) {
    // The built module first: it brings the utility library the copies
    // link.
    if (!LoadedModule(&errors[threads])) {
      *why = errors[threads];
      return nullptr;
    }
    namespace fs = std::filesystem;
    const fs::path original = refhost::DefaultModulePath();
    const std::string copy = OutputPath(original.stem().string() + "-threads-" +
                                        CountName(threads) + original.extension().string());
    std::error_code ec;
    fs::copy_file(original, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      errors[threads] = "cannot copy the module: " + ec.message();
    } else {
      slot = refhost::Module::Load(copy, &errors[threads]);
      // An empty text would read as not yet tried, so a failed load must leave some reason.
      if (!slot && errors[threads].empty()) errors[threads] = "the module's copy did not load";
    }
  }
  *why = errors[threads];
  // The static map keeps ownership; callers must not delete the module.
  return slot.get();
}

}  // namespace sgibench
