#include "platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/descriptors.hpp"

extern char** environ;

namespace vantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// What execvp falls back to when there is no PATH at all.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::unexpected<Error> system_error(int code) {
  return fail(std::strerror(code));
}

std::optional<std::string_view> find_variable(const std::vector<std::string>& environment,
                                              std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The file that argv[0] names: itself when it holds a "/", else the first
// executable regular file of that name in the directories of `path`.
Result<std::string> resolve_program(const std::string& name, std::string_view path) {
  if (name.empty()) return system_error(ENOENT);
  if (name.find('/') != std::string::npos) return name;
  int last_error = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string directory(path.substr(start, end - start));
    std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_error = EACCES;
    }
    start = end + 1;
  }
  return system_error(last_error);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_error(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads what `fd` holds now into `into`, keeping at most `limit` bytes (the
// first or the last ones); closes it at its end.
void drain(UniqueFd& fd, std::string& into, const RunLimits& limits, bool& truncated) {
  char buffer[16384];
  const std::size_t limit = limits.capture_limit;
  while (fd) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      if (limits.keep_tail) {
        into.append(buffer, static_cast<std::size_t>(n));
        // Trimmed once twice the limit is held, so the copying stays linear;
        // `run` trims to the limit at the end.
        if (into.size() > 2 * limit) {
          into.erase(0, into.size() - limit);
          truncated = true;
        }
        continue;
      }
      std::size_t room = into.size() < limit ? limit - into.size() : 0;
      std::size_t take = std::min(room, static_cast<std::size_t>(n));
      into.append(buffer, take);
      if (take < static_cast<std::size_t>(n)) truncated = true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      fd.reset();
    }
  }
}

void decode_status(int status, RunResult& result) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
}

}  // namespace

Result<Child> spawn(const SpawnRequest& request) {
  if (request.argv.empty()) return fail("No program to run");

  std::vector<char*> environment_pointers;
  char** envp = environ;
  std::string_view path = kDefaultPath;
  if (request.environment) {
    for (const std::string& entry : *request.environment)
      environment_pointers.push_back(const_cast<char*>(entry.c_str()));
    environment_pointers.push_back(nullptr);
    envp = environment_pointers.data();
    if (auto found = find_variable(*request.environment, "PATH")) path = *found;
  } else if (const char* found = std::getenv("PATH")) {
    path = found;
  }
  const std::string program = request.program.empty()
                                  ? VANTREL_TRY(resolve_program(request.argv.front(), path))
                                  : request.program.string();

  std::optional<Pipe> out, err;
  if (request.standard_output == Output::pipe) out = VANTREL_TRY(make_pipe());
  if (request.standard_error == Output::pipe) err = VANTREL_TRY(make_pipe());

  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = &setup.actions;
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(actions, out->write.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err) {
    posix_spawn_file_actions_adddup2(actions, err->write.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!request.directory.empty())
    posix_spawn_file_actions_addchdir_np(actions, request.directory.c_str());
  // Descriptors opened without close-on-exec by a library, or by another
  // thread racing this call, must not reach the child either.
  posix_spawn_file_actions_addclosefrom_np(actions, 3);

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signals);
  posix_spawnattr_setsigdefault(&setup.attributes, &all_signals);

  std::vector<char*> argv;
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Child child;
  int rc =
      ::posix_spawn(&child.pid_, program.c_str(), actions, &setup.attributes, argv.data(), envp);
  if (rc != 0) return system_error(rc);
  // Done as soon as it runs, since posix_spawn cannot set a limit for the
  // program it starts.
  restore_descriptor_limit(child.pid_);
  if (out) child.stdout_ = std::move(out->read);
  if (err) child.stderr_ = std::move(err->read);
  return child;
}

Result<RunResult> run(const SpawnRequest& request, RunLimits limits) {
  Child child = VANTREL_TRY(spawn(request));
  const pid_t pid = child.pid();
  UniqueFd& out = child.standard_output();
  UniqueFd& err = child.standard_error();
  for (UniqueFd* fd : {&out, &err}) {
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  // Readable once the child has ended; without it (old kernels) the loop
  // looks at the child every few milliseconds instead.
  UniqueFd exited_fd = process_handle(pid);

  RunResult result;
  const Clock::time_point deadline = Clock::now() + limits.time_limit;
  int status = 0;
  for (;;) {
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR)
      return fail(Error(std::strerror(errno)).context("Wait for child process"));

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);  // in case it left its group
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd polled[3];
    nfds_t count = 0;
    if (out) polled[count++] = {out.get(), POLLIN, 0};
    if (err) polled[count++] = {err.get(), POLLIN, 0};
    if (exited_fd) polled[count++] = {exited_fd.get(), POLLIN, 0};
    int timeout = static_cast<int>(std::min<long long>(left, exited_fd ? 1000 : 10));
    ::poll(polled, count, timeout);
    drain(out, result.standard_output, limits, result.truncated);
    drain(err, result.standard_error, limits, result.truncated);
  }
  // Whatever the child wrote before it ended is in the pipes now; its
  // descendants may keep writing, but nobody waits for them.
  drain(out, result.standard_output, limits, result.truncated);
  drain(err, result.standard_error, limits, result.truncated);
  if (limits.keep_tail) {
    for (std::string* text : {&result.standard_output, &result.standard_error}) {
      if (text->size() > limits.capture_limit) {
        text->erase(0, text->size() - limits.capture_limit);
        result.truncated = true;
      }
    }
  }
  decode_status(status, result);
  return result;
}

UniqueFd process_handle(pid_t pid) {
  // pidfd_open has no declaration usable from C++ in this C library.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> environment;
  bool replaced = false;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
      if (!replaced) environment.push_back(fmt::format("{}={}", name, value));
      replaced = true;
    } else {
      environment.emplace_back(text);
    }
  }
  if (!replaced) environment.push_back(fmt::format("{}={}", name, value));
  return environment;
}

}  // namespace vantrel::platform
