// SPDX-License-Identifier: GPL-3.0-or-later
// One output of quillet-report written whole or not at all: the run writes a temporary file beside the
// named one, which takes the name only when the run has read the whole period. A stopped or failed run,
// or a program killed meanwhile, leaves the named file as it was (or none).
#pragma once

#include <filesystem>
#include <string>

class OutputFile {
public:
    OutputFile() = default;
    // Removes the temporary file unless it was committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file beside `target` (".NAME.quillet-XXXXXX" in its folder), with the mode
    // the named file has, else the one a new file would get; false with the reason in `error`. A target
    // that is no regular file (a device, a pipe) is written as it is: nothing may take its place.
    bool Create(const std::filesystem::path& target, std::string& error);
    // Where the run writes; empty before Create.
    const std::filesystem::path& TempPath() const { return m_direct ? m_target : m_temp; }
    const std::filesystem::path& Target() const { return m_target; }
    // Gives the temporary file the named file's name; false with the reason in `error`.
    bool Commit(std::string& error);

private:
    std::filesystem::path m_target;
    std::filesystem::path m_temp; // empty once committed or removed
    bool m_direct = false;        // the target is written in place
};
