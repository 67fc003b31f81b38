// SPDX-License-Identifier: GPL-3.0-or-later
// The read-ahead gives exactly the synchronous results, in the same order, whatever the number of
// threads, with files that are missing, unreadable, without an empty line or huge; and how many threads
// it takes by default.
#include "mailstore/cache/ReadAhead.h"
#include "mailstore/cache/UsableCpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace mailstore;
namespace fs = std::filesystem;

namespace {

class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quillet-readahead-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        for (int i = 0; i < kFiles; ++i) {
            const fs::path path = m_dir / ("m" + std::to_string(i));
            ReadJob job;
            job.path = path.string();
            job.fallbackUtc = static_cast<FileTime>(i) * kTicksPerDay;
            m_jobs.push_back(job);
            if (i % 50 == 7) {
                continue; // missing
            }
            std::string bytes = "Received: from a by b; Tue, 22 Dec 2026 02:07:26 +0000\nFrom: Sender " +
                                std::to_string(i) + " <s" + std::to_string(i) + "@x.org>\n";
            if (i % 50 == 11) {
                bytes += "X-Big: " + std::string(3 * kFirstChunkBytes, 'b') + "\n";
            }
            if (i % 50 == 13) {
                bytes = "From: no empty line <n@x.org>"; // and no time: the fallback
            }
            if (i % 3 == 0) {
                bytes += "To: " + std::to_string(i) + "@y.org\n";
            }
            bytes += "\nBody\n";
            if (i % 50 == 17) {
                fs::create_directory(path); // opens, but cannot be read: even for root
                continue;
            }
            std::ofstream(path, std::ios::binary) << bytes;
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    ReadJobSource Source() {
        return [this](std::size_t index, ReadJob& job) {
            if (index >= m_jobs.size()) {
                return false;
            }
            job = m_jobs[index];
            return true;
        };
    }

    static constexpr int kFiles = 1000;
    fs::path m_dir;
    std::vector<ReadJob> m_jobs;
};

TEST_F(ReadAheadTest, SameResultsInTheSameOrderWithAnyNumberOfThreads) {
    std::vector<ReadResult> expected(kFiles);
    std::string scratch;
    for (int i = 0; i < kFiles; ++i) {
        ReadJobNow(m_jobs[i], scratch, expected[i]);
    }
    EXPECT_EQ(expected[7].status, ReadStatus::Gone);
    EXPECT_EQ(expected[17].status, ReadStatus::Unreadable);
    EXPECT_EQ(expected[11].status, ReadStatus::Ok);
    EXPECT_EQ(expected[11].props.senderAddress, std::u16string(u"s11@x.org"));
    EXPECT_EQ(expected[13].props.deliveryTime, 13 * kTicksPerDay);
    EXPECT_EQ(expected[13].props.senderAddress, std::u16string(u"n@x.org"));

    for (const unsigned threads : {0u, 1u, 8u}) {
        for (const std::size_t window : {std::size_t{0}, std::size_t{3}}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " window " + std::to_string(window));
            ReadAhead readAhead(kFiles, Source(), threads, window);
            EXPECT_EQ(readAhead.Threads(), threads);
            ReadResult result;
            for (int i = 0; i < kFiles; ++i) {
                readAhead.Take(static_cast<std::size_t>(i), result);
                ASSERT_EQ(result.status, expected[i].status) << i;
                ASSERT_EQ(result.props, expected[i].props) << i;
            }
        }
    }
}

TEST_F(ReadAheadTest, WorkersAsleepOnAFullWindowAreWokenWhateverThePaceOfTheWalk) {
    // The walk pauses now and then, so that every worker finds the window full and sleeps; some jobs
    // are slow, so that the walk in turn waits for a worker. Woken one at a time and only once the
    // window has room, no worker may be left asleep holding a job the walk waits for: a fault here
    // hangs the test.
    std::vector<ReadResult> expected(kFiles);
    std::string scratch;
    for (int i = 0; i < kFiles; ++i) {
        ReadJobNow(m_jobs[i], scratch, expected[i]);
    }
    const ReadJobSource source = Source();
    const ReadJobSource slowSource = [&source](std::size_t index, ReadJob& job) {
        if (index % 89 == 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return source(index, job);
    };
    for (const unsigned threads : {1u, 3u, 16u}) {
        for (const std::size_t window : {std::size_t{0}, std::size_t{2}, std::size_t{17}, std::size_t{64}}) {
            SCOPED_TRACE("threads " + std::to_string(threads) + " window " + std::to_string(window));
            ReadAhead readAhead(kFiles, slowSource, threads, window);
            ReadResult result;
            for (int i = 0; i < kFiles; ++i) {
                if (i % 97 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                readAhead.Take(static_cast<std::size_t>(i), result);
                ASSERT_EQ(result.status, expected[i].status) << i;
                ASSERT_EQ(result.props, expected[i].props) << i;
            }
        }
    }
}

TEST_F(ReadAheadTest, SkippedAndRepeatedIndicesAndEarlyEnd) {
    std::string scratch;
    ReadResult expected;
    // One worker with a small window: the walk reads jobs itself beside it, and passes over jobs
    // that a worker still has in hand, whose slots must not be reused before they are written.
    for (const auto& [threads, window] :
         {std::pair{0u, 16u}, std::pair{4u, 16u}, std::pair{1u, 2u}, std::pair{1u, 5u}}) {
        ReadAhead readAhead(kFiles, Source(), threads, window);
        ReadResult result;
        for (const std::size_t index : {0,   1,   2,   3,   40,  41,  41,  42,  43,  44,         45,        5,
                                        300, 301, 302, 303, 500, 507, 508, 509, 600, kFiles - 1, kFiles + 3}) {
            readAhead.Take(index, result);
            if (index >= static_cast<std::size_t>(kFiles)) {
                EXPECT_EQ(result.status, ReadStatus::Unreadable);
                continue;
            }
            ReadJobNow(m_jobs[index], scratch, expected);
            EXPECT_EQ(result.status, expected.status) << index;
            EXPECT_EQ(result.props, expected.props) << index;
        }
    }
    // Destroyed long before the end: the workers stop without reading everything.
    ReadAhead early(kFiles, Source(), 8, 8);
    ReadResult result;
    early.Take(0, result);
}

TEST(ReadHeaderBlock, AJobDecodesWhatTheFileBytesSayAcrossEveryChunkBoundary) {
    // The job's reader finds the block's end and its fields in one scan per chunk; the result must be
    // that of decoding the file's bytes whole, wherever the fields and the empty line fall.
    const fs::path path = fs::temp_directory_path() / ("quillet-chunks-" + std::to_string(::getpid()));
    const std::string tail = "From: Late Sender <late@x.org>\nTo: Late <to@x.org>\n";
    std::string scratch;
    for (const std::size_t fill :
         {std::size_t{0}, std::size_t{100}, kFirstChunkBytes - 60, kFirstChunkBytes - 1, kFirstChunkBytes,
          kFirstChunkBytes + 30, 2 * kFirstChunkBytes - 40, 3 * kFirstChunkBytes, 5 * kFirstChunkBytes + 7}) {
        for (const bool crlf : {false, true}) {
            for (const bool emptyLine : {true, false}) {
                std::string bytes = "Received: from a by b; Tue, 22 Dec 2026 02:07:26 +0000\n";
                if (fill > 0) {
                    bytes += "X-Fill: " + std::string(fill, 'f') + "\n";
                }
                bytes += tail;
                if (emptyLine) {
                    bytes += "\nTo: body@x.org\n";
                }
                if (crlf) {
                    for (std::size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 2)) {
                        bytes.insert(at, 1, '\r');
                    }
                }
                SCOPED_TRACE(std::to_string(fill) + (crlf ? " CRLF" : " LF") + (emptyLine ? "" : " no empty line"));
                std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                ReadJob job;
                job.path = path.string();
                ReadResult result;
                ReadJobNow(job, scratch, result);
                ASSERT_EQ(result.status, ReadStatus::Ok);
                EXPECT_EQ(result.props, ReadMessageProps(bytes, 0));
                EXPECT_TRUE(result.props.senderAddress.has_value());
            }
        }
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "";
    ReadJob job;
    job.path = path.string();
    ReadResult result;
    ReadJobNow(job, scratch, result);
    EXPECT_EQ(result.status, ReadStatus::Ok);
    EXPECT_EQ(result.props, MessageProps{});
    fs::remove(path);
}

TEST(ReadHeaderBlock, ReadsUpToTheEmptyLineOrTheLimit) {
    const fs::path path = fs::temp_directory_path() / ("quillet-block-" + std::to_string(::getpid()));
    const std::string head = "A: b\r\nC: " + std::string(20000, 'c') + "\r\n\r\n";
    std::ofstream(path, std::ios::binary) << "xx" << head << std::string(50000, 'B');
    std::string out = "stale";
    EXPECT_EQ(ReadHeaderBlock(path.c_str(), 2, UINT64_MAX, out), ReadStatus::Ok);
    EXPECT_EQ(out, head);
    EXPECT_EQ(ReadHeaderBlock(path.c_str(), 2, 10, out), ReadStatus::Ok);
    EXPECT_EQ(out, head.substr(0, 10));
    EXPECT_EQ(ReadHeaderBlock(path.c_str(), 1'000'000, UINT64_MAX, out), ReadStatus::Ok);
    EXPECT_EQ(out, "");
    fs::remove(path);
    EXPECT_EQ(ReadHeaderBlock(path.c_str(), 0, UINT64_MAX, out), ReadStatus::Gone);
}

TEST(ReadAheadThreads, TheDefaultIsFourTimesTheUsableCpusUpToSixtyFour) {
    struct Case {
        unsigned cpus;
        unsigned threads;
    };
    const Case cases[] = {{0, 4}, {1, 4}, {2, 8}, {3, 12}, {15, 60}, {16, 64}, {17, 64}, {200, 64}};
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseReadAheadThreads(c.cpus), c.threads) << c.cpus << " CPUs";
    }
}

TEST(ReadAheadThreads, ASetCountWinsUntilTheDefaultIsAskedBackFor) {
    SetReadAheadThreads(3);
    EXPECT_EQ(ReadAheadThreads(), 3u);
    EXPECT_TRUE(SetReadAheadThreadsFromText("0"));
    EXPECT_EQ(ReadAheadThreads(), 0u);
    EXPECT_FALSE(SetReadAheadThreadsFromText("two"));
    EXPECT_EQ(ReadAheadThreads(), 0u);
    SetReadAheadThreads(-1);
    EXPECT_EQ(ReadAheadThreads(), ChooseReadAheadThreads(UsableCpus()));
}

} // namespace
