/*
 * Opens log sources from URLs and from a directory, and checks which kind results, how a file's
 * full name is built on it, and how the error for a refused place begins.
 */
#include "keytool/log_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace sigproxy::keytool {
namespace {

TEST(LogSource, ReadsWhereALogIsGiven) {
  const struct {
    std::string where, name;
  } good[] = {
      {"http://127.0.0.1:9100/log", "http://127.0.0.1:9100/log/checkpoint"},
      {"http://127.0.0.1:9100/log/", "http://127.0.0.1:9100/log/checkpoint"},
      {"http://mirror.test", "http://mirror.test:80/checkpoint"},
      {"http://[::1]:8080/a/b//", "http://[::1]:8080/a/b/checkpoint"},
  };
  // The slashes at the end are dropped and a missing port becomes 80, so the first two spellings
  // name the same checkpoint.
  for (const auto& [where, name] : good) {
    auto source = LogSource::open(where);
    ASSERT_TRUE(source) << where << ": " << source.error();
    EXPECT_TRUE(source->remote());
    EXPECT_EQ(source->name("checkpoint"), name);
  }
  const struct {
    std::string where, error;
  } bad[] = {
      {"https://mirror.test/log", "https:// is not spoken"},
      {"http://:80/", "malformed URL: http://:80/"},
      {"http://host:8x/", "malformed URL"},
      {"http://[::1/", "malformed URL"},
      {"http://[::1]x/", "malformed URL"},
      {"/nowhere/at/all", "/nowhere/at/all is not a directory (nor an http:// URL)"},
  };
  for (const auto& [where, error] : bad) {
    auto source = LogSource::open(where);
    ASSERT_FALSE(source) << where;
    EXPECT_TRUE(source.error().starts_with(error)) << source.error();
  }

  const std::filesystem::path directory = std::filesystem::path(testing::TempDir()) / "log-source";
  std::filesystem::create_directories(directory / "tile");
  auto source = LogSource::open(directory.string());
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->remote());
  // A file that is absent is an answer, not a failure: the result holds a value, and that value is
  // empty. An error here would fail the ASSERT instead.
  auto missing = source->read("tile/0/000");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace sigproxy::keytool
