// SPDX-License-Identifier: GPL-3.0-or-later
// Util/ClientSock: the request logic of the chart server, on bytes only. Each step below is one step of
// the handler's fixed order; the order matters because later steps look at what earlier ones left.
#include "Util/ClientSock.h"

#include "Util/Log.h"
#include "core/ChartScript.h"

#include <algorithm>
#include <cstdio>
#include <new>

char g_szRequest[REQUEST_BUFFER_SIZE];

namespace {

struct MimeType {
    std::string_view ending;
    const char* type;
};

// Searched in order on the path's last bytes; the first match wins ("html" never wins over "htm"'s
// row because "htm" does not match a path ending in "html").
constexpr MimeType g_MimeTypes[] = {
    {"gif", "image/gif"},
    {"jpg", "image/jpg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"ico", "image/ico"},
    {"zip", "image/zip"},
    {"gz", "image/gz"},
    {"tar", "image/tar"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"js", "application/javascript"},
    {"css", "text/css"},
    {"xml", "text/xml"},
};

struct ServedFile {
    std::string_view name;
    const char* resourceType; // null: served from the chart data script slot
    int id;
};

// Searched in order as case-sensitive substrings of the path; the first found decides.
constexpr ServedFile g_ServedFiles[] = {
    {"index.html", "HTML", 135},  {"chart.css", "css", 138},       {"min.js", "JavaScript", 136},
    {"rawdata.js", nullptr, 137}, {"Chart.js", "JavaScript", 139},
};

constexpr const char* SAMPLE_DATA_TYPE = "JavaScript";
constexpr int SAMPLE_DATA_ID = 137;

constexpr std::string_view FORBIDDEN_BODY =
    "<html><head>\n<title>403 Forbidden</title>\n</head><body>\n<h1>Forbidden</h1>\nThe requested URL, file "
    "type or operation is not allowed on this simple static file webserver.\n</body></html>\n";
constexpr std::string_view NOT_FOUND_BODY =
    "<html><head>\n<title>404 Not Found</title>\n</head><body>\n<h1>Not "
    "Found</h1>\nThe requested URL was not found on this server.\n</body></html>\n";
static_assert(FORBIDDEN_BODY.size() == 185);
static_assert(NOT_FOUND_BODY.size() == 138);

std::string ErrorHeader(int code, const char* reason, long length) {
    char header[256];
    const int n = std::snprintf(header, sizeof header,
                                "HTTP/1.0 %d %s\r\nServer: MiniHttpd\r\nContent-Length: %ld\r\nConnection: "
                                "close\r\nContent-Type: text/html\r\n\r\n",
                                code, reason, length);
    return std::string(header, n > 0 ? static_cast<std::size_t>(n) : 0);
}

RequestAnswer Refuse(const char* why) {
    RequestAnswer answer;
    answer.header = ErrorHeader(403, "Forbidden", static_cast<long>(FORBIDDEN_BODY.size()));
    answer.body = FORBIDDEN_BODY;
    answer.refusal = why;
    return answer;
}

RequestAnswer NotFound() {
    RequestAnswer answer;
    answer.header = ErrorHeader(404, "Not Found", static_cast<long>(NOT_FOUND_BODY.size()));
    answer.body = NOT_FOUND_BODY;
    return answer;
}

// Sends a built-in file with the content type the path gave; 404 when the program does not have it.
RequestAnswer Builtin(RequestAnswer answer, const RequestEnvironment& environment, const char* type, int id,
                      const char* contentType) {
    std::string_view bytes;
    if (!environment.FindBuiltinFile(type, id, bytes)) {
        RequestAnswer missing = NotFound();
        missing.noChartData = answer.noChartData;
        return missing;
    }
    SendOkHeader(answer, static_cast<long>(bytes.size()), contentType);
    answer.body = bytes;
    return answer;
}

// Compares without an early exit, so the time taken tells nothing about how much of a guess was right.
bool SameSecret(std::string_view segment, std::string_view secret) {
    if (secret.empty() || segment.size() != secret.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        difference |= static_cast<unsigned char>(segment[i] ^ secret[i]);
    }
    return difference == 0;
}

// Only the chart view knows the secret: it is a whole segment of the page's path.
bool PathCarriesSecret(std::string_view path, std::string_view secret) {
    bool found = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        found |= SameSecret(path.substr(start, end - start), secret);
        start = end + 1;
    }
    return found;
}

} // namespace

void SendOkHeader(RequestAnswer& answer, long length, const char* contentType) {
    char header[256];
    const int n = std::snprintf(
        header, sizeof header,
        "HTTP/1.0 200 OK\r\nServer: MiniHttpd\r\nContent-Length: %ld\r\nContent-Type: %s\r\n\r\n", length, contentType);
    answer.header.assign(header, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof header - 1) : 0);
}

RequestAnswer HandleRequest(std::string_view bytesRead, RequestEnvironment& environment) {
    // 1. One read; nothing read is a failed read.
    if (bytesRead.empty()) {
        return Refuse("failed to read browser request");
    }
    // 2. A read that fills the buffer leaves the text empty (a request has at most 8095 bytes); else the
    // text ends at the first NUL, as a C string would.
    std::string text;
    if (bytesRead.size() < REQUEST_BUFFER_SIZE) {
        text.assign(bytesRead.substr(0, bytesRead.find('\0')));
    }
    // 3. The request line and the header lines become one line.
    for (char& byte : text) {
        if (byte == '\r' || byte == '\n') {
            byte = '*';
        }
    }
    // 4. Method.
    if (!text.starts_with("GET ") && !text.starts_with("get ")) {
        return Refuse("Only simple GET operation supported");
    }
    // 5. The path ends at the first space after the method.
    const std::size_t space = text.find(' ', 4);
    if (space != std::string::npos) {
        text.resize(space);
    }
    // 6. No parent folders, anywhere.
    if (text.find("..") != std::string::npos) {
        return Refuse("Parent directory (..) path names not supported");
    }
    // 7. The root is the page.
    if (text == "GET /" || text == "get /") {
        text = "GET /index.html";
    }
    // 8. A query is dropped, a bare "?" at the end is not.
    const std::size_t query = text.find('?');
    if (query != std::string::npos && query + 1 < text.size()) {
        text.resize(query);
    }
    // 9. Content type from the path's last bytes; no dot is needed before them.
    const char* contentType = nullptr;
    for (const MimeType& row : g_MimeTypes) {
        if (text.ends_with(row.ending)) {
            contentType = row.type;
            break;
        }
    }
    if (contentType == nullptr) {
        return Refuse("file extension type not supported");
    }
    // 10. Routing by name, after "GET /".
    const std::string_view path(text);
    const ServedFile* file = nullptr;
    if (path.size() > 5) {
        for (const ServedFile& candidate : g_ServedFiles) {
            if (path.find(candidate.name, 5) != std::string_view::npos) {
                file = &candidate;
                break;
            }
        }
    }
    if (file == nullptr) {
        return NotFound();
    }
    // 11. A built-in file.
    if (file->resourceType != nullptr) {
        return Builtin(RequestAnswer{}, environment, file->resourceType, file->id, contentType);
    }
    // 12. The chart data script, only for a path with the secret; the slot is not touched otherwise.
    if (!PathCarriesSecret(path.substr(4), environment.Secret())) {
        return NotFound();
    }
    RequestAnswer answer;
    const std::unique_ptr<std::u16string> script = environment.TakeChartScript();
    if (script && !script->empty()) {
        // Without memory for the converted bytes the run's script is given up: a 404, as for a file
        // the program does not have, rather than sample data the user would take for the run's.
        try {
            answer.ownedBody = ChartScriptToUtf8(*script);
        } catch (const std::bad_alloc&) {
            return NotFound();
        }
        answer.bodyIsOwned = true;
        SendOkHeader(answer, static_cast<long>(answer.ownedBody.size()), contentType);
        return answer;
    }
    answer.noChartData = true;
    return Builtin(std::move(answer), environment, SAMPLE_DATA_TYPE, SAMPLE_DATA_ID, contentType);
}

void WriteLogBeforeAnswer(const RequestAnswer& answer) {
    if (answer.noChartData) {
        LOG_AT(u"No Chart Data found!!!");
    }
}

void WriteLogAfterAnswer(const RequestAnswer& answer) {
    if (answer.refusal != nullptr) {
        WriteLogLineA(answer.refusal);
    }
}
