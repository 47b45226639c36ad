/*
 * Forks a child that runs Probe and passes its result back through a pipe as five text lines,
 * which the parent collects while watching both the pipe and the child. AnswerFromChild writes the
 * lines in the order ProbeInChild reads them, so the two must change together. After a fork the
 * parent reaps the child on every path, then sorts out a timeout, a death by signal, a short
 * message and a full answer, in that order.
 */
#include "ChildLoad.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace hostprobe {

namespace {

// Newlines separate the fields of the message, so one inside a name or reason would shift every
// later field: "A\nB" goes out as "A B".
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// In the child: probe, send the answer (status, name, inputs, outputs and
// reason, one per line) and end without running the parent's exit handlers.
[[noreturn]] void AnswerFromChild(const std::string& path, int channel) {
    dup2(STDERR_FILENO, STDOUT_FILENO);  // whatever the plug-in prints stays off the caller's output
    const ProbeResult probe = Probe(path);
    std::ostringstream message;
    message << static_cast<int>(probe.status) << '\n'
            << OneLine(probe.info.name) << '\n'
            << probe.info.numInputs << '\n'
            << probe.info.numOutputs << '\n'
            << OneLine(probe.reason) << '\n';
    const std::string text = message.str();
    std::size_t sent = 0;
    // write may take only part of the text. A failed write ends the loop, and the parent then
    // finds too few lines.
    while (sent < text.size()) {
        const ssize_t n = write(channel, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    _exit(0);
}

}  // namespace

bool ProbeInChild(const std::string& path, int seconds, ProbeResult& result, std::string& failure) {
    int channel[2];
    if (pipe(channel) != 0) {
        failure = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    // Empties the stdio buffers, so that the child inherits no pending output that a flush there
    // would print twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        failure = std::string("cannot fork: ") + std::strerror(errno);
        close(channel[0]);
        close(channel[1]);
        return false;
    }
    if (child == 0) {
        close(channel[0]);
        AnswerFromChild(path, channel[1]);
    }
    // While the parent held its own copy of the write end, read could never report end of file.
    close(channel[1]);
    // Read until the pipe closes or the child ends (a process the plug-in
    // started may hold the pipe open), and no longer than the time limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string text;
    char chunk[512];
    int status = 0;
    bool ended = false, hung = false;
    for (bool open = true; open;) {
        // Once the child is reaped, later rounds get -1 here, so ended and status keep their
        // values.
        if (waitpid(child, &status, WNOHANG) == child) ended = true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!ended && left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd ready{channel[0], POLLIN, 0};
        // Waits in slices of at most 100 ms, so the child's end is noticed even if the pipe stays
        // open. After that end the wait is 0, which only drains what is left.
        const int polled = poll(&ready, 1, ended ? 0 : static_cast<int>(std::min<long long>(left.count(), 100)));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) {
            if (ended) break;
            continue;
        }
        const ssize_t n = read(channel[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) open = false;
        else text.append(chunk, static_cast<std::size_t>(n));
    }
    close(channel[0]);
    // End of file can arrive before the child is reaped, and status has no meaning until it is.
    if (!ended) {
        if (hung) kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Comes before the signal test, which would take the SIGKILL sent above for a crash.
    if (hung) {
        failure = "no answer within " + std::to_string(seconds) + " s: the variant hung, and the loading process was killed";
        return false;
    }
    if (WIFSIGNALED(status)) {
        failure = "the bundle crashed the loading process (signal " + std::to_string(WTERMSIG(status)) + ", " +
                  strsignal(WTERMSIG(status)) + ")";
        return false;
    }
    std::istringstream lines(text);
    std::string statusLine, inputs, outputs;
    // An empty name or reason still counts as a line, because its newline was sent. On failure
    // here, result may already be partly overwritten.
    if (!std::getline(lines, statusLine) || !std::getline(lines, result.info.name) ||
        !std::getline(lines, inputs) || !std::getline(lines, outputs) || !std::getline(lines, result.reason)) {
        failure = "the loading process ended without an answer (exit status " +
                  std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
        return false;
    }
    result.status = static_cast<ProbeStatus>(std::atoi(statusLine.c_str()));
    result.info.numInputs = std::atoi(inputs.c_str());
    // The path, executable and unique ID are not sent, so those fields keep what the caller's
    // result held.
    result.info.numOutputs = std::atoi(outputs.c_str());
    return true;
}

}  // namespace hostprobe
