// SPDX-License-Identifier: GPL-3.0-or-later
// Util/ClientSock: the answer to one request of the chart server. The request logic works on bytes
// only (HandleRequest: the bytes of the one read in, the answer and its log entries out), so it can be
// tested and fuzzed without sockets or Qt. The connection class CClientSock (Util/MiniHttpd.h) is the
// thin layer that reads once, sends the answer and writes its log entries.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

// Size of the one read of a request. A read that fills it is refused.
inline constexpr std::size_t REQUEST_BUFFER_SIZE = 8096;

// The request of the connection being answered; requests are answered one at a time.
extern char g_szRequest[REQUEST_BUFFER_SIZE];

// What the handler needs from the program: its built-in files, the chart data script and the secret
// path segment that a request for the script must carry.
class RequestEnvironment {
public:
    virtual ~RequestEnvironment() = default;
    // The bytes of the built-in file of this resource type ("HTML", "css", "JavaScript", any case) and
    // id; false when there is none. The bytes stay valid for the program's life.
    virtual bool FindBuiltinFile(std::string_view type, int id, std::string_view& bytes) const = 0;
    // Takes the script out of g_chartScriptSlot (null when it is empty).
    virtual std::unique_ptr<std::u16string> TakeChartScript() = 0;
    // The server's secret path segment (32 lower-case hex digits).
    virtual std::string_view Secret() const = 0;
};

// The answer to one request: a header sent with one send, a body sent with a second, and the log
// entries that go with it.
struct RequestAnswer {
    std::string header;
    // A built-in file or a fixed error page (static storage), unless ownedBody is used.
    std::string_view body;
    // The converted chart data script, when that is the body.
    std::string ownedBody;
    bool bodyIsOwned = false;
    // "No Chart Data found!!!" is to be logged at the handler's source location before the answer.
    bool noChartData = false;
    // The 8-bit log text of a refusal, written after the answer; null when the request was not refused.
    const char* refusal = nullptr;

    std::string_view Body() const { return bodyIsOwned ? std::string_view(ownedBody) : body; }
};

// Answers the bytes of one read (empty: the read failed or gave nothing). Takes the chart data script
// from the environment only for a request for rawdata.js that carries the secret. No other side effect.
RequestAnswer HandleRequest(std::string_view bytesRead, RequestEnvironment& environment);

// Puts the 200 header for a body of this length and content type into the answer, as its first send.
void SendOkHeader(RequestAnswer& answer, long length, const char* contentType);

// Writes the answer's log entries that come before it is sent, or after (through LogAt with module
// Util/ClientSock, or WriteLogLineA).
void WriteLogBeforeAnswer(const RequestAnswer& answer);
void WriteLogAfterAnswer(const RequestAnswer& answer);
