// SPDX-License-Identifier: GPL-3.0-or-later
// Drawing the progress bar with plain carriage returns and the erase-line control sequence.
#include "ProgressBar.h"

#include <algorithm>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

} // namespace

std::size_t TerminalColumns(std::FILE* terminal) {
    winsize size{};
    if (::ioctl(::fileno(terminal), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

std::string ProgressBar::Render(const std::string& folder, std::uint32_t total, std::uint32_t current, double perSecond,
                                std::size_t columns) {
    const unsigned percent =
        total == 0 ? 0u : static_cast<unsigned>(std::min<std::uint64_t>(100, current * 100ull / total));
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3u%%  %u/%u  %.0f msg/s", percent, current, total, perSecond);
    std::string head = folder;
    head.resize(std::max<std::size_t>(head.size(), 6), ' ');
    head += " [";
    const std::size_t fixed = head.size() + 1 + std::char_traits<char>::length(tail);
    const std::size_t width = columns > fixed + 10 ? std::min<std::size_t>(columns - fixed - 1, 40) : 10;
    const std::size_t filled = total == 0 ? 0 : std::min<std::size_t>(width, width * current / total);
    std::string line = head + std::string(filled, '#') + std::string(width - filled, '.') + "]" + tail;
    if (line.size() >= columns && columns > 1) {
        line.resize(columns - 1);
    }
    return line;
}

void ProgressBar::StartFolder(std::string name) {
    m_folder = std::move(name);
    m_folderStart = std::chrono::steady_clock::now();
    m_bDrawn = false;
}

void ProgressBar::Update(std::uint32_t total, std::uint32_t current) {
    const auto now = std::chrono::steady_clock::now();
    if (m_bDrawn && now - m_lastDraw < kRedrawInterval && current < total) {
        return;
    }
    const double seconds = std::chrono::duration<double>(now - m_folderStart).count();
    const double perSecond = seconds > 0 ? current / seconds : 0.0;
    const std::string line = Render(m_folder, total, current, perSecond, TerminalColumns(m_terminal));
    std::fprintf(m_terminal, "\r%s\x1b[K", line.c_str());
    std::fflush(m_terminal);
    m_lastDraw = now;
    m_bDrawn = true;
}

void ProgressBar::Clear() {
    std::fputs("\r\x1b[K", m_terminal);
    std::fflush(m_terminal);
}
