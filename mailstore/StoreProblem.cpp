// SPDX-License-Identifier: GPL-3.0-or-later
// The problem of the last store use, kept for the program to show.
#include "mailstore/StoreProblem.h"

#include <mutex>

namespace mailstore {

namespace {

std::mutex g_lock;
std::optional<StoreProblem> g_problem;

} // namespace

void NoteStoreProblem(StoreProblem problem) {
    const std::lock_guard lock(g_lock);
    if (!g_problem) {
        g_problem = std::move(problem);
    }
}

std::optional<StoreProblem> TakeStoreProblem() {
    const std::lock_guard lock(g_lock);
    std::optional<StoreProblem> taken = std::move(g_problem);
    g_problem.reset();
    return taken;
}

std::optional<StoreProblem> PeekStoreProblem() {
    const std::lock_guard lock(g_lock);
    return g_problem;
}

} // namespace mailstore
