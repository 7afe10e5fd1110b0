#pragma once

// Runs a program as a user or a script runs it, for tests of the built executables: arguments and
// standard input in; standard output, standard error and exit code out. POSIX and Windows alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace peltagui::test {

struct ProgramOutcome {
  int exit_code = -1;  // 127 when the program was not found
  std::string out;
  std::string err;
};

// The lines of a program's output, without their ends.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

#if defined(_WIN32)

namespace detail {

// One argument as the C run-time's parser reads it back (backslashes double only before a quote).
inline std::string quoted_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + '"';
}

// True under Wine (its ntdll says so), where the test support works around what Wine lacks.
inline bool under_wine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Wine gives a program started from a Unix shell without a terminal (as CTest starts the tests)
// a placeholder console that refuses control events, so a child could not be sent Ctrl-C. A
// console of the test's own (whose children share it) takes them; the standard handles stay.
inline void own_console_under_wine() {
  static const bool done = [] {
    if (!under_wine()) return true;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
                 err = GetStdHandle(STD_ERROR_HANDLE);
    FreeConsole();
    if (!AllocConsole()) ADD_FAILURE() << "AllocConsole failed: error " << GetLastError();
    SetStdHandle(STD_INPUT_HANDLE, in);
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, err);
    return true;
  }();
  (void)done;
}

// What a user's Ctrl-Break does, sent to the child's process group (created with it). Wine
// implements neither Ctrl-Break nor the console a test runs on (see own_console_under_wine), but
// delivers Ctrl-C to a process group, so under Wine the child is sent Ctrl-C; Windows delivers
// Ctrl-C to the whole console only, so there it is Ctrl-Break.
inline void interrupt(DWORD process_group) {
  const DWORD event = under_wine() ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  if (!GenerateConsoleCtrlEvent(event, process_group)) ADD_FAILURE() << "GenerateConsoleCtrlEvent failed: error " << GetLastError();
}

inline void read_all(HANDLE pipe, std::string& sink) {
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) sink.append(buffer, n);
}

}  // namespace detail

// Runs `program` (found like CreateProcess finds it) with `args`, feeding `input` on standard input;
// kills it when it has not ended within `limit`. `interrupt_after` interrupts it as a user's
// Ctrl-Break would (see detail::interrupt).
inline ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input = {}, std::chrono::seconds limit = std::chrono::seconds(60),
                                  std::optional<std::chrono::milliseconds> interrupt_after = {}) {
  ProgramOutcome run;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr, err_read = nullptr,
         err_write = nullptr;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  // Only the child's ends are inherited.
  for (HANDLE own : {in_write, out_read, err_read}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  if (interrupt_after) detail::own_console_under_wine();  // before the child, which shares it
  std::string command_line = detail::quoted_argument(program);
  for (const auto& a : args) command_line += " " + detail::quoted_argument(a);
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  DWORD start_error = 0;
  // Wine on a loaded machine now and then fails to start a process with ERROR_INTERNAL_ERROR (its
  // new process did not come up); a later try starts it. Windows gives that error for no start.
  for (int attempt = 0; attempt < 5; ++attempt) {
    started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, nullptr,
                             nullptr, &startup, &process);
    start_error = started ? 0 : GetLastError();
    if (started || start_error != ERROR_INTERNAL_ERROR || !detail::under_wine()) break;
    Sleep(500);
  }
  for (HANDLE child_end : {in_read, out_write, err_write}) CloseHandle(child_end);
  if (!started) {
    for (HANDLE own : {in_write, out_read, err_read}) CloseHandle(own);
    if (start_error == ERROR_FILE_NOT_FOUND || start_error == ERROR_PATH_NOT_FOUND) {
      run.exit_code = 127;
    } else {
      ADD_FAILURE() << "cannot start " << program << ": error " << start_error;
    }
    return run;
  }
  CloseHandle(process.hThread);
  {
    std::jthread out_reader([&] { detail::read_all(out_read, run.out); });
    std::jthread err_reader([&] { detail::read_all(err_read, run.err); });
    DWORD written = 0;
    // Standard input is small in every test; a pipe buffer holds it.
    if (!input.empty() && (!WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr) ||
                           written != input.size()))
      ADD_FAILURE() << "short write to standard input";
    CloseHandle(in_write);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (interrupt_after) {
      const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(interrupt_after->count()));
      if (waited == WAIT_TIMEOUT) detail::interrupt(process.dwProcessId);
    }
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(left.count())) == WAIT_TIMEOUT) {
      TerminateProcess(process.hProcess, 137);
      WaitForSingleObject(process.hProcess, INFINITE);
      ADD_FAILURE() << program << " did not end within " << limit.count() << " s";
    }
  }  // the readers end with the child's last handle
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  run.exit_code = static_cast<int>(code);
  for (HANDLE h : {process.hProcess, out_read, err_read}) CloseHandle(h);
  return run;
}

#else

// Runs `program` (looked up in PATH) with `args`, feeding `input` on standard input; kills it
// when it has not ended within `limit`. `interrupt_after` sends SIGINT, as Ctrl-C would.
inline ProgramOutcome run_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& input = {}, std::chrono::seconds limit = std::chrono::seconds(60),
                                  std::optional<std::chrono::milliseconds> interrupt_after = {}) {
  using namespace std::chrono_literals;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProgramOutcome run;
  if (spawned != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (spawned == ENOENT) {
      run.exit_code = 127;
    } else {
      ADD_FAILURE() << "cannot start " << program;
    }
    return run;
  }
  // Standard input is small in every test; a pipe buffer holds it.
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    ADD_FAILURE() << "short write to standard input";
  close(in_pipe[1]);

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + limit;
  bool interrupted = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  bool killed = false;
  while (open_pipes > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (interrupt_after && !interrupted && now >= started + *interrupt_after) {
      kill(pid, SIGINT);  // as Ctrl-C would
      interrupted = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left <= 0ms) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (interrupt_after && !interrupted) left = std::min(left, std::chrono::milliseconds(50));
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(killed) << program << " did not end within " << limit.count() << " s";
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

#endif

}  // namespace peltagui::test
