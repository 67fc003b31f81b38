// SPDX-License-Identifier: GPL-3.0-or-later
// The request logic without sockets, where only a fake environment can show the case: built-in files
// the program lacks, the chart data script slot left alone without the secret, and arbitrary bytes.
#include "Util/ClientSock.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace {

class FakeEnvironment : public RequestEnvironment {
public:
    bool FindBuiltinFile(std::string_view type, int id, std::string_view& bytes) const override {
        const auto found = files.find({std::string(type), id});
        if (found == files.end()) {
            return false;
        }
        bytes = found->second;
        return true;
    }
    std::unique_ptr<std::u16string> TakeChartScript() override {
        ++takes;
        return std::move(script);
    }
    std::string_view Secret() const override { return secret; }

    std::map<std::pair<std::string, int>, std::string> files;
    std::unique_ptr<std::u16string> script;
    std::string secret = "0123456789abcdef0123456789abcdef";
    int takes = 0;
};

bool IsStatus(const RequestAnswer& answer, std::string_view status) {
    return answer.header.starts_with(status);
}

} // namespace

TEST(RequestHandler, MissingBuiltinFilesAreNotFound) {
    FakeEnvironment environment;
    for (const char* path : {"/index.html", "/x/chart.css", "/x/min.js", "/x/Chart.js"}) {
        const RequestAnswer answer = HandleRequest("GET " + std::string(path) + " HTTP/1.0\r\n\r\n", environment);
        EXPECT_TRUE(IsStatus(answer, "HTTP/1.0 404 Not Found\r\n")) << path;
        EXPECT_EQ(answer.refusal, nullptr);
    }
    // No script and no sample either: 404, but the missing chart data is still logged.
    const RequestAnswer answer = HandleRequest("GET /1l/" + environment.secret + "/rawdata.js", environment);
    EXPECT_TRUE(IsStatus(answer, "HTTP/1.0 404 Not Found\r\n"));
    EXPECT_TRUE(answer.noChartData);
    EXPECT_EQ(environment.takes, 1);
}

TEST(RequestHandler, ResourceTypeAndIdDecideTheFile) {
    FakeEnvironment environment;
    environment.files = {{{"HTML", 135}, "page"},
                         {{"css", 138}, "style"},
                         {{"JavaScript", 136}, "min"},
                         {{"JavaScript", 137}, "sample"},
                         {{"JavaScript", 139}, "chart"}};
    const std::pair<const char*, const char*> cases[] = {{"/a/index.html", "page"},
                                                         {"/a/chart.css", "style"},
                                                         {"/a/min.js", "min"},
                                                         {"/a/Chart.js", "chart"},
                                                         {"/a/min.js/Chart.js", "min"}};
    for (const auto& [path, body] : cases) {
        const RequestAnswer answer = HandleRequest("GET " + std::string(path), environment);
        EXPECT_EQ(answer.Body(), body) << path;
    }
    const RequestAnswer sample = HandleRequest("GET /1l/" + environment.secret + "/rawdata.js", environment);
    EXPECT_EQ(sample.Body(), "sample");
    EXPECT_EQ(
        sample.header,
        "HTTP/1.0 200 OK\r\nServer: MiniHttpd\r\nContent-Length: 6\r\nContent-Type: application/javascript\r\n\r\n");
}

TEST(RequestHandler, ScriptSlotUntouchedWithoutSecret) {
    FakeEnvironment environment;
    environment.script = std::make_unique<std::u16string>(u"var A = [];\r\n");
    for (const std::string& path : std::vector<std::string>{"/rawdata.js", "//rawdata.js", "/1l//rawdata.js",
                                                            "/1l/0123456789ABCDEF0123456789abcdef/rawdata.js",
                                                            "/1l/rawdata.js?" + environment.secret}) {
        const RequestAnswer answer = HandleRequest("GET " + path + " HTTP/1.0", environment);
        EXPECT_TRUE(IsStatus(answer, "HTTP/1.0 404 Not Found\r\n")) << path;
        EXPECT_FALSE(answer.noChartData);
    }
    EXPECT_EQ(environment.takes, 0);
    // A server without a secret (no random bytes to be had) never serves the script.
    environment.secret.clear();
    EXPECT_TRUE(IsStatus(HandleRequest("GET /1l//rawdata.js", environment), "HTTP/1.0 404"));
    EXPECT_EQ(environment.takes, 0);
}

// Whatever the bytes, the answer is one of the three kinds and its Content-Length is its body's size.
TEST(RequestHandler, ArbitraryBytesGetAWellFormedAnswer) {
    FakeEnvironment environment;
    environment.files = {{{"HTML", 135}, "page"}, {{"JavaScript", 137}, "sample"}};
    std::mt19937 random(7);
    const std::string alphabet = std::string("GETget /.?*\r\n\0aindex.htmlrawdata.jscss", 38) + environment.secret;
    for (int i = 0; i < 20000; ++i) {
        std::string request = i % 2 ? "GET /" : "";
        const int length = static_cast<int>(random() % 64);
        for (int k = 0; k < length; ++k) {
            request += alphabet[random() % alphabet.size()];
        }
        const RequestAnswer answer = HandleRequest(request, environment);
        const std::string length_line = "Content-Length: " + std::to_string(answer.Body().size()) + "\r\n";
        ASSERT_NE(answer.header.find(length_line), std::string::npos) << request;
        ASSERT_TRUE(answer.header.ends_with("\r\n\r\n"));
        ASSERT_TRUE(IsStatus(answer, "HTTP/1.0 200 OK\r\n") || IsStatus(answer, "HTTP/1.0 403 Forbidden\r\n") ||
                    IsStatus(answer, "HTTP/1.0 404 Not Found\r\n"));
        ASSERT_EQ(answer.refusal != nullptr, IsStatus(answer, "HTTP/1.0 403"));
    }
}
