// SPDX-License-Identifier: GPL-3.0-or-later
// Runs a fuzz target over its saved inputs without libFuzzer, so that every seed and every input that
// once crashed is checked again by the ordinary (and the sanitizer) test runs with any compiler.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool RunFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A copy of exactly the input's length, so that a read past its end is caught by AddressSanitizer.
    auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    std::copy(bytes.begin(), bytes.end(), data);
    LLVMFuzzerTestOneInput(data, bytes.size());
    std::free(data);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::filesystem::path> roots;
    for (int i = 1; i < argc; ++i) {
        roots.emplace_back(argv[i]);
    }
    if (roots.empty()) {
        if (const char* corpus = std::getenv("QUILLET_FUZZ_CORPUS")) {
            roots.emplace_back(corpus);
        }
    }
    if (roots.empty()) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR_OR_FILE... (or QUILLET_FUZZ_CORPUS)\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    bool ok = true;
    for (const auto& root : roots) {
        std::error_code error;
        if (std::filesystem::is_directory(root, error)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (const auto& file : files) {
                ok = RunFile(file) && ok;
                ++count;
            }
        } else {
            ok = RunFile(root) && ok;
            ++count;
        }
    }
    std::printf("%zu inputs run\n", count);
    // An empty corpus means the path is wrong, not that everything passed.
    return ok && count > 0 ? 0 : 1;
}
