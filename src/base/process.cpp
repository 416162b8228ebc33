/*
 * Starts child processes with posix_spawn and, for runProcess, feeds and drains them in one poll
 * loop. startChild prepares descriptors, signal state and argument arrays for both the captured
 * and the detached forms, and hands the parent's ends to its caller. runProcess and its cancel
 * callback share a mutex-guarded state, so the process group is signalled only before the child is
 * reaped. spawnWatched leaves the waiting to a detached thread instead. The environment helpers
 * edit plain "KEY=value" lists that can be passed on in the spec.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace velmora {

std::string getenvStr(const char* name) {
    const char* v = std::getenv(name);
    // getenv gives null for an unset name, and a std::string cannot be built from null. Unset and
    // empty therefore look the same to the caller.
    return v ? v : "";
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> env;
    // The array ends with a null pointer, and environ itself can be null, for instance after
    // clearenv().
    for (char** e = environ; e && *e; e++) env.emplace_back(*e);
    return env;
}

void unsetEnvVar(std::vector<std::string>& env, const std::string& key) {
    // The "=" belongs to the prefix so that removing "PATH" leaves "PATHS=x" alone. Every matching
    // entry goes, duplicates included.
    std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

void setEnvVar(std::vector<std::string>& env, const std::string& key, const std::string& value) {
    // Old entries go first, so exactly one entry for key remains, at the end of the list.
    unsetEnvVar(env, key);
    env.push_back(key + "=" + value);
}

namespace {

#ifdef MSG_NOSIGNAL
// With this flag, send() to a closed peer fails with EPIPE instead of raising SIGPIPE. Where it is
// missing, startChild sets SO_NOSIGPIPE on the socket if the platform has that.
constexpr int noSigPipe = MSG_NOSIGNAL;
#else
constexpr int noSigPipe = 0;
#endif

#ifdef SOCK_CLOEXEC
// Setting close-on-exec at creation leaves no gap in which a spawn on another thread could inherit
// the socket. startChild sets the flag again with fcntl for platforms that lack this one.
constexpr int streamCloexec = SOCK_STREAM | SOCK_CLOEXEC;
#else
constexpr int streamCloexec = SOCK_STREAM;
#endif

// The parent's side of a started child. A descriptor of -1 means that end was not asked for;
// whoever receives this closes the others and reaps pid.
struct spawned {
    pid_t pid = -1;
    int inFd = -1, outFd = -1, errFd = -1;
    int termFd = -1;  // our end of the child's terminal
};

// A pseudo-terminal: our end (master) and the child's (slave), echo off.
error openTerminal(int& master, int& slave) {
    // O_NOCTTY keeps the new terminal from becoming our own controlling terminal.
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return newError(std::string("posix_openpt: ") + std::strerror(errno));
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        // errno is saved first because close() may overwrite it.
        int e = errno;
        ::close(master);
        return newError(std::string("pseudo-terminal: ") + std::strerror(e));
    }
    char name[256];
#ifdef __APPLE__
    static std::mutex nameMu;  // ptsname uses a static buffer there
    {
        std::lock_guard l(nameMu);
        const char* n = ::ptsname(master);
        std::snprintf(name, sizeof name, "%s", n ? n : "");
    }
#else
    if (::ptsname_r(master, name, sizeof name) != 0) name[0] = 0;
#endif
    // An empty name marks a failed lookup and is handled like a failed open, so both close the
    // master in one place.
    slave = name[0] ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        int e = errno;
        ::close(master);
        return newError(std::string("pseudo-terminal: ") + std::strerror(e));
    }
    // No echo from the start: an answer typed before the child turns echo off
    // itself must not come back as output.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        // ECHONL is cleared as well because it echoes the newline even when ECHO is off.
        t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return {};
}

// Starts the child in a process group of its own so that cancelling kills its
// children too.
result<spawned> startChild(const processSpec& spec, bool capture) {
    if (spec.argv.empty()) return newError("exec: no program");
    // The terminal wins over `input`, and both need capture: a child started without it gets
    // /dev/null as standard input.
    bool terminal = capture && spec.terminalInput;
    bool feed = capture && spec.input.has_value() && !terminal;
    int master = -1, slave = -1;
    if (terminal)
        if (error e = openTerminal(master, slave)) return e;
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    // Standard input is a socket so that writing to a child that has gone never raises SIGPIPE.
    if ((feed && ::socketpair(AF_UNIX, streamCloexec, 0, inPipe) != 0) ||
        (capture && (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0))) {
        int e = errno;
        // Descriptors not opened yet are still -1, so this one loop cleans up whichever call
        // failed.
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1], master, slave})
            if (fd >= 0) ::close(fd);
        return newError(std::string("pipe: ") + std::strerror(e));
    }
    if (feed)
        for (int fd : inPipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    // The child carries these actions out in the order they are added. A dup2 copy does not
    // inherit close-on-exec, so the child keeps descriptors 0, 1 and 2 while the originals opened
    // here vanish at exec.
    posix_spawn_file_actions_init(&fa);
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (terminal)
        posix_spawn_file_actions_adddup2(&fa, slave, 0);
    else if (feed)
        posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    else if (devnull >= 0)
        posix_spawn_file_actions_adddup2(&fa, devnull, 0);
    if (capture) {
        posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    } else if (devnull >= 0) {
        posix_spawn_file_actions_adddup2(&fa, devnull, 1);
        posix_spawn_file_actions_adddup2(&fa, devnull, 2);
    }
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child the leader of a new group whose id equals its pid, which is what
    // kill(-pid) in runProcess relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : spec.blockedSignals) sigaddset(&mask, sig);
    // This replaces the mask the child would inherit from the calling thread.
    posix_spawnattr_setsigmask(&attr, &mask);
    sigset_t def;
    sigemptyset(&def);
    // An ignored SIGPIPE would stay ignored across exec, so the child gets the default action
    // back.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    // The group, mask and default signals set above take effect only with their flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers borrow from spec.argv and envStore, so both must stay unchanged until the spawn
    // call has returned.
    std::vector<char*> argv;
    for (auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envStore = spec.env ? *spec.env : currentEnvironment();
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = spec.argv[0].find('/') == std::string::npos
                 ? posix_spawnp(&pid, spec.argv[0].c_str(), &fa, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, spec.argv[0].c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (devnull >= 0) ::close(devnull);
    if (slave >= 0) ::close(slave);
    if (feed) ::close(inPipe[0]);
    // Our copies of the write ends must go: while one stayed open in this process, the pipes would
    // never report end of file.
    if (capture) {
        ::close(outPipe[1]);
        ::close(errPipe[1]);
    }
    // posix_spawn returns the error number instead of setting errno. Only the parent's ends are
    // left to close here.
    if (rc != 0) {
        for (int fd : {inPipe[1], outPipe[0], errPipe[0], master})
            if (fd >= 0) ::close(fd);
        return newError("exec " + spec.argv[0] + ": " + std::strerror(rc));
    }
    // Our end of standard input never blocks: the loop below writes what fits.
    if (feed) {
        ::fcntl(inPipe[1], F_SETFL, ::fcntl(inPipe[1], F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
        int one = 1;
        ::setsockopt(inPipe[1], SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    }
    // inPipe[1] and master are still -1 when unused, so the caller can test each field.
    return spawned{pid, inPipe[1], capture ? outPipe[0] : -1, capture ? errPipe[0] : -1, master};
}

}  // namespace

// Works in three phases: the loop moves data until both streams end or the grace time is over,
// leftovers are then collected without blocking, and the child is reaped last. Until then its exit
// is only observed, which keeps the process id from being reused.
result<processOutput> runProcess(const context& ctx, const processSpec& spec) {
    auto started = startChild(spec, true);
    if (!started.ok()) return started.err;
    spawned c = started.value;
    processOutput res;
    // The child is reaped only after `reaped` is set, so a late cancel can never
    // signal a recycled process id. Shared, because a cancel may still be running
    // its callback when this function returns.
    struct killState {
        std::mutex mu;
        bool reaped = false;
        bool killed = false;
    };
    auto ks = std::make_shared<killState>();
    pid_t pid = c.pid;
    if (spec.started) spec.started(pid);
    auto reg = ctx.onDone([ks, pid] {
        // The lock covers both the check and the kill, so `reaped` cannot turn true between them.
        std::lock_guard l(ks->mu);
        if (ks->reaped) return;
        ks->killed = true;
        ::kill(-pid, SIGKILL);
    });

    bool exited = false;
    int status = 0;
    clock::time_point streamDeadline{};
    int fds[2] = {c.outFd, c.errFd};
    std::string* sinks[2] = {&res.out, &res.err};
    char buf[65536];
    int inFd = c.inFd;
    // The part of the input not yet sent: a view into spec.input that shrinks with each partial
    // write.
    std::string_view input = spec.input ? std::string_view(*spec.input) : std::string_view();
    auto closeInput = [&] {
        if (inFd >= 0) ::close(inFd);
        inFd = -1;
    };
    // An input that is present but empty is closed at once too, so the child reads end of file.
    if (input.empty()) closeInput();
    int termFd = c.termFd;
    std::string typed;  // answers not yet written to the terminal
    auto closeTerminal = [&] {
        if (termFd >= 0) ::close(termFd);
        termFd = -1;
    };
    // The same kill for a nullopt answer. The loop goes on afterwards and picks up the exit and
    // the closing streams as usual.
    auto endChild = [&] {
        std::lock_guard l(ks->mu);
        if (ks->reaped) return;
        ks->killed = true;
        ::kill(-pid, SIGKILL);
    };
    while (fds[0] >= 0 || fds[1] >= 0) {
        if (!exited) {
            // With WNOHANG, waitid also returns 0 when nothing has happened, leaving si_pid at 0;
            // hence the zeroed struct and the pid check. WNOWAIT leaves the child unreaped.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == c.pid) {
                exited = true;
                streamDeadline = clock::now() + spec.streamGrace;
            }
        }
        // The clock starts when the exit is noticed: with the default 3 s, an exit seen at 10 s
        // ends the loop on the first pass from 13 s on, even with a stream still open.
        if (exited && clock::now() >= streamDeadline) break;
        if (exited) {
            closeInput();
            closeTerminal();
        }
        pollfd pf[4];
        int n = 0;
        // Poll slots are packed, so map leads from a slot back to its source: 0 standard output, 1
        // standard error, 2 input, 3 terminal. With standard output closed and input open, slot 0
        // holds 1 and slot 1 holds 2.
        int map[4];
        for (int i = 0; i < 2; i++)
            if (fds[i] >= 0) {
                pf[n] = {fds[i], POLLIN, 0};
                map[n++] = i;
            }
        if (inFd >= 0) {
            pf[n] = {inFd, POLLOUT, 0};
            map[n++] = 2;
        }
        if (termFd >= 0) {
            // POLLOUT is requested only while an answer waits; an idle terminal is usually
            // writable and would make poll return at once, spinning the loop.
            pf[n] = {termFd, static_cast<short>(POLLIN | (typed.empty() ? 0 : POLLOUT)), 0};
            map[n++] = 3;
        }
        // The 100 ms limit brings the loop back to check for an exit or the deadline when no
        // stream stirs. After EINTR pr is -1, which skips the slots below.
        int pr = ::poll(pf, static_cast<nfds_t>(n), 100);
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < n && pr > 0; k++) {
            if (!(pf[k].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
            int i = map[k];
            if (i == 2) {
                ssize_t w = ::send(inFd, input.data(), input.size(), noSigPipe);
                if (w > 0) input.remove_prefix(static_cast<size_t>(w));
                // A child that stops reading (or has closed its input) simply gets no more.
                if (input.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) closeInput();
                continue;
            }
            if (i == 3) {
                // What the child writes to its terminal is not wanted; the answers go the other way.
                if (pf[k].revents & POLLIN) {
                    ssize_t r = ::read(termFd, buf, sizeof buf);
                    // On Linux, reading the master fails with EIO once the last slave descriptor
                    // is closed, so that ends the terminal as well.
                    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
                        closeTerminal();
                        continue;
                    }
                }
                if ((pf[k].revents & POLLOUT) && !typed.empty()) {
                    ssize_t w = ::write(termFd, typed.data(), typed.size());
                    if (w > 0) typed.erase(0, static_cast<size_t>(w));
                    else if (w < 0 && errno != EINTR && errno != EAGAIN) closeTerminal();
                }
                continue;
            }
            ssize_t r = ::read(fds[i], buf, sizeof buf);
            if (r > 0) {
                // With a limit of 10 and 8 bytes kept, a read of 5 appends 2 and drops 3. Reading
                // goes on regardless, so the child does not stall on a full pipe.
                size_t room = spec.outputLimit > sinks[i]->size() ? spec.outputLimit - sinks[i]->size() : 0;
                sinks[i]->append(buf, std::min(room, static_cast<size_t>(r)));
                if (i == 0 && spec.onOutput) {
                    // The callback sees the whole piece, even past the limit. Pieces follow read
                    // boundaries, so a prompt may arrive split over two calls.
                    auto answer = spec.onOutput(std::string_view(buf, static_cast<size_t>(r)));
                    if (!answer) endChild();
                    else if (termFd >= 0) typed += *answer;
                }
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i]);
                fds[i] = -1;
            }
        }
    }
    // Answers may hold secrets.
    std::fill(typed.begin(), typed.end(), '\0');
    closeTerminal();
    // What the child wrote before it ended is kept even when the grace time is over.
    for (int i = 0; i < 2; i++) {
        if (fds[i] < 0) continue;
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        ssize_t r;
        // At most 64 reads of 64 KiB, or 4 MiB per stream, so a grandchild that keeps writing
        // cannot hold this up. An empty pipe stops it sooner, because read now fails with EAGAIN.
        for (int k = 0; k < 64 && (r = ::read(fds[i], buf, sizeof buf)) > 0; k++) {
            size_t room = spec.outputLimit > sinks[i]->size() ? spec.outputLimit - sinks[i]->size() : 0;
            sinks[i]->append(buf, std::min(room, static_cast<size_t>(r)));
        }
        ::close(fds[i]);
    }
    closeInput();
    // Both streams can close while the child still runs. This waits without a time limit, and
    // WNOWAIT keeps the process id valid for a cancel that arrives meanwhile.
    if (!exited) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    {
        std::lock_guard l(ks->mu);
        ks->reaped = true;
        // Read under the same lock that sets `reaped`, so the value is final: no kill can follow
        // it.
        res.killed = ks->killed;
    }
    reg = {};
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.signal = WTERMSIG(status);
    }
    return res;
}

// Even with an empty onExit the background thread runs and reaps the child, so no zombie is left.
error spawnDetached(const processSpec& spec) { return spawnWatched(spec, nullptr); }

error spawnWatched(const processSpec& spec, std::function<void(int exitCode, int signal)> onExit) {
    auto started = startChild(spec, false);
    if (!started.ok()) return started.err;
    pid_t pid = started.value.pid;
    // The thread has its own pid and onExit and is never joined, so whatever onExit refers to must
    // stay valid until the child has ended.
    std::thread([pid, onExit = std::move(onExit)] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!onExit) return;
        if (WIFEXITED(st))
            onExit(WEXITSTATUS(st), 0);
        else
            onExit(-1, WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }).detach();
    return {};
}

}  // namespace velmora
