/*
 * Implements the helpers the tests share: throw-away directories, names unique across parallel
 * test processes, whole-file reads and writes, running an external program under a deadline, and a
 * forked child talking to the parent over two pipes. runProgram forks, moves three pipes onto the
 * program's standard streams, writes the input, then polls standard output and error until both
 * close or time runs out, and finally reaps the program and records its memory use. Child forks in
 * its constructor: the child runs the body and exits, while the parent keeps one end of each pipe.
 * Destroying a Child kills and reaps it if nobody has reaped it yet.
 */
#include "testsupport.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp rewrites the six trailing X characters in place, so the buffer of pattern ends up
  // holding the created path.
  std::string pattern = (std::filesystem::temp_directory_path() / "postsift-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string uniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  // The pid tells parallel processes apart and the counter tells calls in one process apart:
  // prefix "db" in pid 4120 gives "db4120_0", then "db4120_1".
  return std::string(prefix) + std::to_string(getpid()) + "_" + std::to_string(counter++);
}

std::vector<char> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, so the iterator range is empty and an
  // empty vector is returned.
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // A failed open or write leaves the stream failed, so the result of flush reports either
  // failure.
  return bool(out.flush());
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments, const std::string& input,
                      int timeoutMs, const std::vector<std::string>& environment) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the executed program; the copies dup2 makes onto
  // descriptors 0, 1 and 2 lose that flag, so those stay open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the buffers of words, so words must stay alive until execv runs; argv[0] is
  // the path itself.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // putenv keeps the pointer it is given rather than a copy, so the strings need their own storage
  // that lasts until exec.
  std::vector<std::string> variables = environment;
  const auto started = std::chrono::steady_clock::now();
  // Flushing before fork stops stdio output that is still buffered from being written twice, once
  // by each process.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Only the child's environment changes; each NAME=VALUE entry adds or replaces that variable.
    for (std::string& variable : variables) putenv(variable.data());
    execv(path.c_str(), argv.data());
    // 127 becomes the status when the program cannot be executed.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!input.empty()) {
    ssize_t written = write(in[1], input.data(), input.size());
    (void)written;
  }
  ::close(in[1]);
  ProgramRun run;
  const auto deadline = started + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&run.out, &run.err};
  int openPipes = 2;
  while (openPipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline passes the program is killed; it is still reaped below, so its status
    // becomes -9.
    if (left.count() <= 0) {
      run.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips entries whose fd is negative; EINTR just starts another round.
    if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, size_t(n));
      } else {
        // A read returning 0 (end of file) or an error takes that pipe out of the poll set; the
        // loop ends when both pipes are out.
        fds[i].fd = -1;
        openPipes--;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  rusage usage{};
  // Retries on EINTR; wait4 also fills in the child's resource usage.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // A program ended by a signal gets the negated signal number, so SIGKILL gives -9.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  run.peakKib = usage.ru_maxrss;
  return run;
}

Child::Child(std::function<int(Child&)> body) {
  // After fork both processes hold all four ends, and each closes the ends it does not use, so a
  // reader sees end of file once the other side exits.
  if (pipe(toParent) != 0 || pipe(toChild) != 0) throw std::runtime_error("pipe failed");
  fflush(nullptr);
  childPid = fork();
  if (childPid < 0) throw std::runtime_error("fork failed");
  if (childPid == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    int code = body(*this);
    fflush(nullptr);
    // _exit ends the child without unwinding, so the child never runs this object's destructor or
    // the rest of the parent's test code.
    _exit(code);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  // Setting the closed ends to -1 lets the destructor close only the two ends the parent still
  // holds.
  toParent[1] = toChild[0] = -1;
}

Child::~Child() {
  if (!reaped) kill();
  if (toParent[0] >= 0) ::close(toParent[0]);
  if (toChild[1] >= 0) ::close(toChild[1]);
}

void Child::send(char c) {
  ssize_t n = write(toParent[1], &c, 1);
  (void)n;
}

bool Child::receive(char* c, int timeoutMs) {
  pollfd p{toParent[0], POLLIN, 0};
  // Time-out and poll errors give false; at end of file poll reports the pipe readable, read
  // returns 0, and the result is also false.
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  return read(toParent[0], c, 1) == 1;
}

char Child::receive() {
  char c = 0;
  return receive(&c, 30000) ? c : 0;
}

void Child::tell(char c) {
  ssize_t n = write(toChild[1], &c, 1);
  (void)n;
}

char Child::hear() {
  char c = 0;
  // Blocks until the parent tells a byte or closes its end.
  return read(toChild[0], &c, 1) == 1 ? c : 0;
}

void Child::sendBytes(const void* data, size_t size) {
  ssize_t n = write(toParent[1], data, size);  // at most PIPE_BUF: written whole
  (void)n;
}

bool Child::receiveBytes(void* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    // A read can return less than was asked for, so it loops; 0 means the child has exited and the
    // pipe is empty.
    ssize_t n = read(toParent[0], static_cast<char*>(data) + got, size - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

void Child::kill() {
  // This check keeps the pid from being signalled after it has been reaped.
  if (reaped) return;
  ::kill(childPid, SIGKILL);
  wait();
}

int Child::wait() {
  if (!reaped) {
    int raw = 0;
    while (waitpid(childPid, &raw, 0) < 0 && errno == EINTR) {
    }
    // The status is kept, so later calls return it without waiting again.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    reaped = true;
  }
  return status;
}

}  // namespace testsupport
