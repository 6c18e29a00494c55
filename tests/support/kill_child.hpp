#pragma once
// A forked child doing file work in a loop, killed with SIGKILL at a random
// moment: what the kill tests of agent configuration share.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

namespace vantrel::testing {

// Forks a child that runs `churn(ready_fd)` (it never returns; it writes one
// byte to `ready_fd` once its first round is done) and kills it after up to
// 20 ms: counted from the start when `after_first_round` is false, from that
// byte otherwise. Returns once the child has been reaped.
template <class Churn>
void kill_churning_child(Churn&& churn, bool after_first_round, std::mt19937& random) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    churn(pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  if (after_first_round) {
    char byte;
    ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
  }
  ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipe_fds[0]);
}

}  // namespace vantrel::testing
