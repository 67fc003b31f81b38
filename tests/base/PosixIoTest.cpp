// SPDX-License-Identifier: GPL-3.0-or-later
// The EINTR-retrying file calls: a read or write that a signal interrupts again and again still moves
// every byte, a short file ends a read early, and a failure is told with errno.
#include "base/PosixIo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> g_interrupts{0};

void CountInterrupt(int) {
    g_interrupts.fetch_add(1, std::memory_order_relaxed);
}

// SIGALRM every millisecond, without SA_RESTART, so that a blocked read or write fails with EINTR
// (or returns short) unless it is retried. The helper threads block the signal, so it reaches the
// thread under test.
class Interrupts {
public:
    Interrupts() {
        struct sigaction action {};
        action.sa_handler = CountInterrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &m_old);
        const itimerval every{{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        g_interrupts = 0;
    }
    ~Interrupts() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &m_old, nullptr);
    }
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

private:
    struct sigaction m_old {};
};

// Runs `work` on a thread that never takes SIGALRM.
std::thread Helper(std::function<void()> work) {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &alarm, &old);
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    return bytes;
}

constexpr std::size_t kBytes = 1 << 20;
constexpr std::size_t kPieces = 32;

TEST(PosixIo, InterruptedReadOfAPipeGetsEveryByte) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string sent = Pattern(kBytes);
    const Interrupts interrupts;
    // The writer hands the bytes over in pieces with pauses, so the reader blocks between them.
    // A read that gave up closes its end, and the writer's next write fails rather than blocking.
    const auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer = Helper([&] {
        for (std::size_t piece = 0; piece < kPieces; ++piece) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            const std::size_t size = kBytes / kPieces;
            if (!WriteAll(fds[1], sent.data() + piece * size, size)) {
                break;
            }
        }
        close(fds[1]);
    });
    std::string got(kBytes + 1, '\0');
    const ssize_t n = ReadAll(fds[0], got.data(), got.size());
    close(fds[0]);
    writer.join();
    std::signal(SIGPIPE, oldPipe);
    ASSERT_EQ(n, static_cast<ssize_t>(kBytes)) << "errno " << errno;
    got.resize(kBytes);
    EXPECT_TRUE(got == sent);
    EXPECT_GT(g_interrupts.load(), 0) << "no signal came while the read waited";
}

TEST(PosixIo, InterruptedWriteToAPipeWritesEveryByte) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string sent = Pattern(kBytes);
    std::string got;
    const Interrupts interrupts;
    // The reader empties the pipe slowly, so the writer blocks with the pipe full.
    std::thread reader = Helper([&] {
        char chunk[kBytes / kPieces];
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            const ssize_t n = ReadAll(fds[0], chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
    });
    const bool written = WriteAll(fds[1], sent.data(), sent.size());
    const int writeErrno = errno;
    close(fds[1]);
    reader.join();
    close(fds[0]);
    ASSERT_TRUE(written) << "errno " << writeErrno;
    EXPECT_TRUE(got == sent);
    EXPECT_GT(g_interrupts.load(), 0) << "no signal came while the write waited";
}

TEST(PosixIo, WholeSpansOfAFileEndAtItsEndAndFailuresKeepErrno) {
    char name[] = "/tmp/quillet-posixio-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    const std::string bytes = Pattern(10000);
    ASSERT_TRUE(PwriteAll(fd, bytes.data(), 4000, 6000));
    ASSERT_TRUE(PwriteAll(fd, bytes.data() + 4000, 6000, 0)); // the file: bytes 4000.. then 0..3999
    char out[12000];
    EXPECT_EQ(PreadAll(fd, out, sizeof out, 0), 10000);
    EXPECT_EQ(std::string(out, 6000), bytes.substr(4000));
    EXPECT_EQ(std::string(out + 6000, 4000), bytes.substr(0, 4000));
    EXPECT_EQ(PreadAll(fd, out, sizeof out, 9990), 10);
    EXPECT_EQ(PreadAll(fd, out, sizeof out, 20000), 0);
    EXPECT_EQ(PreadRetrying(fd, out, 100, 50), 100);
    ASSERT_EQ(lseek(fd, 9000, SEEK_SET), 9000);
    EXPECT_EQ(ReadAll(fd, out, sizeof out), 1000);
    close(fd);

    errno = 0;
    EXPECT_EQ(ReadAll(fd, out, 10), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(PreadAll(fd, out, 10, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_FALSE(WriteAll(fd, "x", 1));
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(OpenRetrying("/nonexistent/quillet-posixio", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
