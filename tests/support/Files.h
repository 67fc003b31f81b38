// SPDX-License-Identifier: GPL-3.0-or-later
// Whole files as bytes, for fixtures and for what the program wrote.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Writes the bytes as the whole file, making its folder first; a failure fails the running test.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

} // namespace testsupport
