// Our client against Debian's own usbmuxd, which runs without hardware and
// lists no device. Skips itself where the daemon is missing or cannot listen.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "device/errors.h"
#include "device/usbmux.h"
#include "device/watcher.h"
#include "support/env.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(RealUsbmuxd, EmptyListIsNoDevice) {
    const char* exe = "/usr/sbin/usbmuxd";
    const char* sock = "/var/run/usbmuxd";
    if (::access(exe, X_OK) != 0) GTEST_SKIP() << "usbmuxd is not installed";
    velmora::testing::envVar env("USBMUXD_SOCKET_ADDRESS", sock);
    // Test programs of other checkouts may run this at the same time: one at a time.
    int lockFd = ::open("/tmp/velmora-real-usbmuxd.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
    struct unlockAtEnd {
        int fd;
        ~unlockAtEnd() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lockFd};

    pid_t pid = -1;
    if (!listDevices().ok()) {  // no daemon serves the socket yet: start one
        if (::geteuid() != 0) GTEST_SKIP() << "usbmuxd needs root to listen on " << sock;
        ::unlink(sock);  // a killed daemon leaves its socket behind
        pid = fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(exe, exe, "-f", "-v", static_cast<char*>(nullptr));
            _exit(127);
        }
        bool up = false;
        for (int i = 0; i < 100 && !up; i++) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) GTEST_SKIP() << "usbmuxd exited: it cannot listen here";
            std::this_thread::sleep_for(50ms);
            up = listDevices().ok();
        }
        if (!up) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            GTEST_SKIP() << "usbmuxd did not start listening";
        }
    }

    auto devs = listDevices();
    if (pid < 0 && is(devs.err, errNoUsbmuxd)) GTEST_SKIP() << "the daemon that was running went away";
    ASSERT_TRUE(devs.ok()) << devs.err.message();
    EXPECT_TRUE(devs.value.empty());
    auto first = firstDevice();
    EXPECT_TRUE(is(first.err, errNoDevice)) << first.err.message();
    EXPECT_EQ(problemCode(first.err), "no_device");

    if (pid > 0) {
        kill(pid, SIGTERM);
        int status;
        bool reaped = false;
        for (int i = 0; i < 60 && !reaped; i++) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            if (!reaped) std::this_thread::sleep_for(50ms);
        }
        if (!reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        ::unlink(sock);  // it leaves its socket behind
    }
}
