// SPDX-License-Identifier: GPL-3.0-or-later
// A one-line progress bar on a terminal: the folder being walked, a bar, its percentage and the
// messages per second, redrawn in place at most ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class ProgressBar {
public:
    explicit ProgressBar(std::FILE* terminal) : m_terminal(terminal) {}

    // A new folder: the rate counts from here.
    void StartFolder(std::string name);
    // Row current of total was opened; redraws when the last drawing is old enough or the folder is done.
    void Update(std::uint32_t total, std::uint32_t current);
    // Clears the line, so that what follows starts at its beginning.
    void Clear();

    // The text of one drawing, columns wide at most (without the carriage return).
    static std::string Render(const std::string& folder, std::uint32_t total, std::uint32_t current, double perSecond,
                              std::size_t columns);

private:
    std::FILE* m_terminal;
    std::string m_folder;
    std::chrono::steady_clock::time_point m_folderStart{};
    std::chrono::steady_clock::time_point m_lastDraw{};
    bool m_bDrawn = false;
};

// The width of the terminal, 80 when it cannot be told.
std::size_t TerminalColumns(std::FILE* terminal);
