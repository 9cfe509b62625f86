// The rules of the source tree's layout, checked on the sources themselves: includes point down
// the floors, the decisions and parsers split from the I/O reach no runtime, and only io/ names
// the coroutine runtime.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sigproxy {
namespace {

namespace fs = std::filesystem;

// A folder may include its own files and those of folders on lower floors, never a folder on
// its own floor or above. main.cpp stands on top of everything.
const std::map<std::string, int, std::less<>> kFloors = {
    {"platform", 0},  // what any layer may use
    {"io", 1},        // the one seam of the I/O runtime
    {"http", 1},      // the wire layer both sides share; pure, so it never reaches io/
    {"metrics", 1},   // counters every layer adds to, and the page that shows them
    {"log", 2},          {"server", 3},  {"signing", 3},
    {"transparency", 2},  // the log of signed replies: pure parts, and the one writer of its files
    {"proxy", 4},        {"ops", 5},               // the operators' listener, health and readiness
    {"startup", 5},      {"keytool", 5}, {"", 6},  // src/main.cpp
};

// Parsers, readers and decisions split from the I/O: none of them may reach io/ or the runtime,
// not even through another header.
const char* const kPureFiles[] = {
    "proxy/attempt_rules.hpp",      "proxy/attempt_rules.cpp",      "proxy/response_reader.hpp",
    "proxy/response_reader.cpp",    "proxy/outgoing_request.hpp",   "server/request_body.hpp",
    "server/request_body.cpp",      "server/request_parser.hpp",    "server/request_parser.cpp",
    "server/readiness_watch.hpp",   "server/readiness_watch.cpp",   "server/reply_writer.hpp",
    "server/accept_policy.hpp",     "signing/followed_hash.hpp",    "signing/followed_hash.cpp",
    "signing/signature_cache.hpp",  "transparency/entry.cpp",       "transparency/tree.cpp",
    "transparency/tile_path.cpp",   "transparency/bundle.cpp",      "transparency/checkpoint.cpp",
    "transparency/note.cpp",        "transparency/base64.cpp",      "transparency/hash.cpp",
    "transparency/entry_proof.cpp", "transparency/tail_record.cpp",
};

// Words that name the coroutine runtime itself; outside io/ code says io::Task, io::kAwait and
// io::kAsTuple.
const char* const kRuntimeWords[] = {"asio::awaitable", "use_awaitable", "as_tuple"};
const std::set<std::string, std::less<>> kRuntimeWordsAllowed = {};

fs::path sourceRoot() {
  return fs::path(SIGPROXY_TEST_DATA).parent_path().parent_path() / "src";
}

// Paths relative to src/, with '/' between folders.
std::vector<std::string> sourceFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot())) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp"))
      files.push_back(fs::relative(entry.path(), sourceRoot()).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const std::string& file) {
  std::ifstream in(sourceRoot() / file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Include {
  std::string target;
  bool quoted;  // "project/file.hpp" rather than <system/file>
};

std::vector<Include> includesOf(const std::string& file) {
  std::vector<Include> includes;
  std::istringstream lines(contents(file));
  for (std::string line; std::getline(lines, line);) {
    const std::string directive = "#include ";
    if (line.rfind(directive, 0) != 0 || line.size() < directive.size() + 2) continue;
    const char open = line[directive.size()];
    const char close = open == '"' ? '"' : '>';
    const std::size_t end = line.find(close, directive.size() + 1);
    if (end == std::string::npos) continue;
    includes.push_back(
        {line.substr(directive.size() + 1, end - directive.size() - 1), open == '"'});
  }
  return includes;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

TEST(Layout, IncludesPointDownTheFloors) {
  for (const std::string& file : sourceFiles()) {
    const std::string from = folderOf(file);
    const auto fromFloor = kFloors.find(from);
    if (fromFloor == kFloors.end()) {
      ADD_FAILURE() << "src/" << from << "/ has no floor: give it one in kFloors";
      continue;
    }
    for (const Include& include : includesOf(file)) {
      if (!include.quoted) continue;
      const std::string to = folderOf(include.target);
      if (to == from) continue;
      const auto toFloor = kFloors.find(to);
      if (toFloor == kFloors.end()) {
        ADD_FAILURE() << file << " includes " << include.target << ", of a folder with no floor";
      } else if (toFloor->second >= fromFloor->second) {
        ADD_FAILURE() << file << " includes " << include.target << ": " << to << "/ (floor "
                      << toFloor->second << ") is not below " << from << "/ (floor "
                      << fromFloor->second << ")";
      }
    }
  }
}

// The first io/ or runtime header `file` reaches, directly or through the project's headers.
std::optional<std::string> runtimeReachedFrom(const std::string& file,
                                              std::set<std::string>& seen) {
  if (!seen.insert(file).second) return std::nullopt;
  for (const Include& include : includesOf(file)) {
    if (include.target.starts_with("asio") || include.target.starts_with("io/"))
      return file + " includes " + include.target;
    if (include.quoted && fs::exists(sourceRoot() / include.target))
      if (auto reached = runtimeReachedFrom(include.target, seen)) return file + " -> " + *reached;
  }
  return std::nullopt;
}

TEST(Layout, NoPureFileReachesTheRuntime) {
  for (const char* file : kPureFiles) {
    ASSERT_TRUE(fs::exists(sourceRoot() / file)) << file << " is gone: update kPureFiles";
    std::set<std::string> seen;
    const std::optional<std::string> reached = runtimeReachedFrom(file, seen);
    EXPECT_FALSE(reached) << *reached;
  }
}

TEST(Layout, OnlyIoNamesTheCoroutineRuntime) {
  for (const std::string& file : sourceFiles()) {
    if (folderOf(file) == "io" || kRuntimeWordsAllowed.contains(file)) continue;
    const std::string text = contents(file);
    for (const char* word : kRuntimeWords)
      EXPECT_EQ(text.find(word), std::string::npos) << file << " names " << word;
  }
}

}  // namespace
}  // namespace sigproxy
