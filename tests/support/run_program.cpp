/*
 * Starts a child with its two output streams on pipes, drains both pipes, and only then reaps the
 * child and decodes its status. The child's arguments and environment are laid out before the
 * fork, the latter by merged_environment. If a pipe or the fork fails, the caller gets the default
 * RunResult.
 */
#include "support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

std::vector<std::string> merged_environment(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string cur = *e;
        const std::string name = cur.substr(0, cur.find('='));
        bool replaced = false;
        // Whole names are compared, so "PATH=/x" or a bare "PATH" drops the inherited PATH but
        // leaves PATHS alone.
        for (const auto& x : env)
            replaced |= x.substr(0, x.find('=')) == name;
        if (!replaced)
            out.push_back(cur);
    }
    for (const auto& x : env)
        if (x.find('=') != std::string::npos)
            out.push_back(x);
    return out;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env) {
    RunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }

    // Everything the child needs is built before fork.
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into argv_s, which must stay unchanged until execve.
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's environment too: after fork only async-signal-safe calls
    // are allowed (another thread may hold the allocator's lock).
    std::vector<std::string> env_s = merged_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so 1 and 2 survive execve while the original
        // pipe ends close.
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; _exit skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        return r;
    }
    // While the parent holds a write end, read never reports end of file and the loop below cannot
    // finish.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[8192];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe keeps its index.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 3 gives exit_code 3; death by SIGKILL leaves -1 and sets term_signal to 9.
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.term_signal = WTERMSIG(status);
    return r;
}

} // namespace testsupport
