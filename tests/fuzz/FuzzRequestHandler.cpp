// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target: the bytes of one read on the chart server's socket, which any local process can send,
// through the request handler. Beyond not crashing: every answer is one of the three statuses with a
// well-formed header whose Content-Length is the body's length, a refusal is always a 403, and the
// chart data script is taken only by a request that carries the secret. The script itself is made of
// the input's bytes, so its conversion to UTF-8 is fuzzed too.
#include "Util/ClientSock.h"
#include "mailstore/headers/TextCodec.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSecret = "00112233445566778899aabbccddeeff";

struct Builtin {
    std::string_view type;
    int id;
    std::string_view bytes;
};

constexpr Builtin kFiles[] = {
    {"html", 135, "<!DOCTYPE html>\r\n<html></html>\r\n"},
    {"css", 138, "body { margin: 0; }\r\n"},
    {"javascript", 136, "/* min.js */\r\n"},
    {"javascript", 137, "var sample = [];\r\n"},
    {"javascript", 139, "/* Chart.js */\r\n"},
};

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

class FuzzEnvironment : public RequestEnvironment {
public:
    explicit FuzzEnvironment(std::u16string script) : m_script(std::move(script)) {}

    bool FindBuiltinFile(std::string_view type, int id, std::string_view& bytes) const override {
        for (const Builtin& file : kFiles) {
            if (file.id == id && SameIgnoringCase(file.type, type)) {
                bytes = file.bytes;
                return true;
            }
        }
        return false;
    }
    std::unique_ptr<std::u16string> TakeChartScript() override {
        ++m_taken;
        return std::make_unique<std::u16string>(m_script);
    }
    std::string_view Secret() const override { return kSecret; }

    int m_taken = 0;

private:
    std::u16string m_script;
};

bool IsBuiltin(std::string_view body) {
    for (const Builtin& file : kFiles) {
        if (body.data() == file.bytes.data() && body.size() == file.bytes.size()) {
            return true;
        }
    }
    return false;
}

// Names the broken rule, so that a crash report says which one.
#define Check(condition)                                                                                               \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "broken: %s\n", #condition);                                                          \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The script is the input read as UTF-16 units: NULs, lone surrogates and all.
    std::u16string script(std::min<std::size_t>(size / 2, 4096), u'\0');
    std::memcpy(script.data(), data, script.size() * 2);
    FuzzEnvironment environment(script);

    const RequestAnswer answer = HandleRequest(bytes, environment);
    const std::string& header = answer.header;
    const std::string_view body = answer.Body();

    const bool ok = header.starts_with("HTTP/1.0 200 OK\r\n");
    const bool forbidden = header.starts_with("HTTP/1.0 403 Forbidden\r\n");
    const bool notFound = header.starts_with("HTTP/1.0 404 Not Found\r\n");
    Check(ok || forbidden || notFound);
    Check(header.ends_with("\r\n\r\n"));
    Check(header.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") != std::string::npos);
    Check((answer.refusal != nullptr) == forbidden);
    Check(!ok || answer.bodyIsOwned || IsBuiltin(body));

    // The script leaves the slot only for a request that names the secret, and at most once.
    Check(environment.m_taken <= 1);
    Check(environment.m_taken == 0 || bytes.find(kSecret) != std::string_view::npos);
    if (answer.bodyIsOwned) {
        Check(environment.m_taken == 1 && ok);
        Check(mailstore::IsValidUtf8(answer.ownedBody));
    }

    // No log is set up, so the entries are dropped; what matters is that writing them is safe.
    WriteLogBeforeAnswer(answer);
    WriteLogAfterAnswer(answer);
    return 0;
}
