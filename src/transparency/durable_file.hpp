#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sigproxy::transparency {

// File steps of the log's directory, relative to its open descriptor. Each failure is a text that
// names the step, the file and the system's reason: "write tile/0/000: No space left on device".

// Writes `bytes` to `path` so that the file, when it exists under that name, is whole and
// synced: a temporary file beside it, written and fdatasync'ed, renamed over the name, then the
// folder synced. Missing folders on the way are made (and their parents synced).
std::expected<void, std::string> writeDurably(int directory, std::string_view path,
                                              std::span<const std::uint8_t> bytes);

// The same without the last step: the file is whole and synced under its name, but its name is
// durable only once syncFolder has synced the folder that holds it. Many files, one folder sync.
std::expected<void, std::string> writeSynced(int directory, std::string_view path,
                                             std::span<const std::uint8_t> bytes);
std::expected<void, std::string> syncFolder(int directory, const std::string& folder);
// The folder part of a path ("." for a name alone).
std::string parentOf(std::string_view path);

// The whole file, nothing when it does not exist; a failure to read one that exists is an error.
std::expected<std::optional<std::vector<std::uint8_t>>, std::string> readWholeFile(
    int directory, std::string_view path);

bool fileExists(int directory, std::string_view path);

// "<step> <path>: <reason>" for the errno value.
std::string fileFailure(std::string_view step, std::string_view path, int error);

}  // namespace sigproxy::transparency
