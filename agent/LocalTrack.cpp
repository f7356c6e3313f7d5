/*
 * Runs the track simulator as a child process and learns from its first output line where it
 * serves and which account, track and car to use. The constructor forks, points the child's
 * standard output at a pipe, and execs the program. The parent then reads the pipe one byte at a
 * time until a newline or a shared deadline, and builds the service settings from the announced
 * URL and the shared key. Stop ends the child and closes the pipe. It runs on every failure after
 * the fork and from the destructor.
 */
#include "LocalTrack.h"

#include <csignal>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/Process.h"

namespace kva {

namespace {

// Every simulator of a local track shares this key; it is no secret.
constexpr const char* LocalApiKey = "KvaLocalTrackRunWebApiKey000000000000000";

}  // namespace

std::string TrackSimulatorProgram() {
  namespace fs = std::filesystem;
  const fs::path Folder = fs::path(ExecutablePath()).parent_path();
  // Beside the executable first, then in the sim folder next to its parent folder; the first one
  // this user may execute wins, and neither gives an empty string.
  for (const fs::path& Candidate : {Folder / "kva-tracksim", Folder.parent_path() / "sim" / "kva-tracksim"}) {
    if (::access(Candidate.c_str(), X_OK) == 0) return Candidate.string();
  }
  return "";
}

bool TLocalTrack::ReadAnnouncement(const std::string& ALine, std::string& AUrl, std::string& AEmail,
                                   std::string& APassword, std::string& ATrack, std::string& ACar) {
  // Whole-line match: the URL must be loopback http with a port, and the other four fields are any
  // run of non-space characters. Being static, the pattern is compiled once.
  static const std::regex Announcement(
      R"(^kva-tracksim listening on (http://127\.0\.0\.1:\d+) \(demo account (\S+) / (\S+), track (\S+), car (\S+)\)$)");
  std::smatch Match;
  if (!std::regex_match(ALine, Match, Announcement)) return false;
  AUrl = Match[1];
  AEmail = Match[2];
  APassword = Match[3];
  ATrack = Match[4];
  ACar = Match[5];
  return true;
}

TLocalTrack::TLocalTrack(std::chrono::seconds ATimeout) {
  const std::string Program = TrackSimulatorProgram();
  if (Program.empty()) throw std::runtime_error("kva-tracksim is not installed beside the agent");
  int Pipe[2];
  // O_CLOEXEC keeps both ends out of the executed program; only the copy that dup2 makes onto
  // standard output survives exec, since dup2 does not carry the flag over.
  if (::pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot start kva-tracksim: no pipe");
  const pid_t Parent = ::getpid();
  FChild = ::fork();
  if (FChild < 0) {
    ::close(Pipe[0]);
    ::close(Pipe[1]);
    throw std::runtime_error("cannot start kva-tracksim: no process");
  }
  if (FChild == 0) {
    // The child ends with the agent, however the agent ends; its log goes nowhere.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the agent died before prctl took effect, the child is already someone else's and the
    // death signal will never come, so it leaves at once.
    if (::getppid() != Parent) ::_exit(1);
    ::dup2(Pipe[1], STDOUT_FILENO);
    const int Null = ::open("/dev/null", O_WRONLY);
    if (Null >= 0) ::dup2(Null, STDERR_FILENO);
    ::execl(Program.c_str(), Program.c_str(), "--port", "0", "--stun-port", "-1", "--api-key", LocalApiKey,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(Pipe[1]);
  // With the write end closed here, the pipe reaches end of file once the child exits, so a child
  // that dies early ends the wait below at once instead of at the deadline.
  FOutput = Pipe[0];

  // Its first line says where it serves.
  std::string Line;
  const auto Deadline = std::chrono::steady_clock::now() + ATimeout;
  for (;;) {
    // Recomputed on each pass so the whole line shares one deadline: with a 30 s timeout and 29.5
    // s gone, the next poll waits at most 500 ms.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
    pollfd Ready{FOutput, POLLIN, 0};
    char Byte = 0;
    // A timeout, a poll failure, or end of file all end the start. Stop runs here because a
    // throwing constructor never reaches the destructor.
    if (Left.count() <= 0 || ::poll(&Ready, 1, static_cast<int>(Left.count())) <= 0 || ::read(FOutput, &Byte, 1) != 1) {
      Stop();
      throw std::runtime_error("kva-tracksim did not start");
    }
    if (Byte == '\n') break;
    Line += Byte;
  }
  std::string Url;
  if (!ReadAnnouncement(Line, Url, FEmail, FPassword, FTrack, FCar)) {
    Stop();
    throw std::runtime_error("kva-tracksim said: " + Line);
  }
  FService = TKvaServiceSettings::AllAt(Url, LocalApiKey);
}

TLocalTrack::~TLocalTrack() { Stop(); }

void TLocalTrack::Stop() {
  if (FChild > 0) {
    ::kill(FChild, SIGTERM);
    // It stops its cars first: a moment, then no more waiting.
    for (int Wait = 0; Wait < 50 && ::waitpid(FChild, nullptr, WNOHANG) == 0; ++Wait) ::usleep(100'000);
    // After up to 50 checks 100 ms apart, about 5 s, a child still running is killed, and the
    // blocking waitpid reaps it.
    if (::waitpid(FChild, nullptr, WNOHANG) == 0) {
      ::kill(FChild, SIGKILL);
      ::waitpid(FChild, nullptr, 0);
    }
    // A later Stop, such as the destructor's, then does nothing for the child.
    FChild = -1;
  }
  if (FOutput >= 0) {
    ::close(FOutput);
    FOutput = -1;
  }
}

}  // namespace kva
