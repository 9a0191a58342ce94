// A random source drawn from in a forked child, for tests that a generator
// does not hand a child process the bytes its parent draws.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

// child receives what draw(buf, size) gave in a forked child (draw returns
// true on success), read back over a pipe; the child's exit tells whether
// the draw and the write succeeded. Call it inside ASSERT_NO_FATAL_FAILURE.
template <size_t N, typename Draw>
void draw_in_forked_child(Draw draw, std::array<unsigned char, N>& child) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::array<unsigned char, N> mine{};
        const bool ok = draw(mine.data(), mine.size());
        const ssize_t n = write(fds[1], mine.data(), mine.size());
        _exit(ok && n == static_cast<ssize_t>(N) ? 0 : 1);
    }
    close(fds[1]);
    EXPECT_EQ(read(fds[0], child.data(), child.size()), static_cast<ssize_t>(N));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
