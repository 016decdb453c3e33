#include "plugins/bridge/plugin_runner.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/files.hpp"
#include "core/host_paths.hpp"
#include "core/json/json_writer.hpp"
#include "core/log.hpp"
#include "core/texts/debug_quote.hpp"
#include "core/texts/os_error.hpp"
#include "core/texts/utf8.hpp"
#include "plugins/bridge/trust_check.hpp"

namespace tessorim {

namespace {

constexpr std::string_view kTarget = "tessorim_plugins::python_plugin";

// Writes the whole text with SIGPIPE held back on this thread, so that a
// child that has gone makes the write fail with EPIPE instead of ending a
// process that does not ignore the signal; waits for room in the pipe
// only until the deadline (ETIMEDOUT). Returns 0 or the errno.
int write_holding_sigpipe(int fd, std::string_view data,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (fd < 0) return EBADF;
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);

  const auto written = write_all_until(fd, data, deadline);
  // A write that takes no bytes has no errno of its own.
  const int err = written.ok() ? 0 : written.error().code() != 0 ? written.error().code() : EIO;
  if (err == EPIPE && !was_pending) {
    const struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return err;
}

// The deadline of a time-out from now, or none when it cannot be added.
std::optional<std::chrono::steady_clock::time_point> deadline_after(RequestTimeout timeout) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (room_secs <= 1 || timeout.secs >= static_cast<uint64_t>(room_secs - 1)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<int64_t>(timeout.secs)) + std::chrono::nanoseconds(timeout.nanos);
}

// Spaces, tabs and line ends around a reply.
std::string_view trim_json_space(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

RequestTimeout RequestTimeout::of(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return {static_cast<uint64_t>(secs.count()), static_cast<uint32_t>((d - secs).count())};
}

std::filesystem::path default_runner_script() { return paths::host_path(paths::kPluginRunner); }

PluginRunner::PluginRunner(RunnerPidCell& runner_pid, RunnerOptions options)
    : runner_pid_(&runner_pid), options_(std::move(options)) {
  if (options_.script.empty()) options_.script = default_runner_script();
}

PluginRunner::~PluginRunner() {
  shutdown();
  release_child_io(options_.timings.thread_release);
}

Result<std::unique_ptr<PluginRunner>> PluginRunner::start(RunnerPidCell& runner_pid, RunnerOptions options) {
  std::unique_ptr<PluginRunner> runner(new PluginRunner(runner_pid, std::move(options)));
  Status spawned = runner->spawn();
  if (!spawned.ok()) {
    // Nothing was started that a shutdown could stop.
    runner->shut_down_ = true;
    runner_pid.store(0);
    return std::move(spawned).error();
  }
  runner->alive_ = true;
  return runner;
}

void PluginRunner::release_child_io(std::chrono::milliseconds wait) {
  stdin_fd_.reset();
  if (replies_) replies_->drop_receiver();
  replies_.reset();
  stdout_thread_.release(wait);
  stderr_thread_.release(wait);
}

Status PluginRunner::spawn() {
  const std::string script = options_.script.string();
  if (std::optional<std::string> reason = check_trusted_file(script))
    return CoreError::config("refusing to spawn plugin runner " + script + ": " + *reason);

  ChildPipes pipes;
  Result<RunnerChild, int> child = spawn_with_pipes(options_.script, pipes);
  if (!child.ok()) return CoreError::config("failed to spawn plugin runner " + script + ": " + os_error_text(child.error()));
  runner_pid_->store(child->pid());

  auto channel = std::make_shared<LineChannel>();
  ReaderThread out_thread, err_thread;
  // A reader thread that starts owns its descriptor from then on; on a
  // failed start the child sees end of input once `pipes` closes its
  // ends, and is not signalled.
  try {
    const int out_fd = pipes.stdout_fd.get();
    out_thread = ReaderThread::start("py-runner-stdout", [out_fd, channel] { runner_stdout_reader(out_fd, channel); });
    (void)pipes.stdout_fd.release();
  } catch (const std::system_error& e) {
    return CoreError::config("spawn stdout reader: " + os_error_text(e.code().value()));
  }
  try {
    const int err_fd = pipes.stderr_fd.get();
    err_thread = ReaderThread::start("py-runner-stderr", [err_fd] { runner_stderr_drainer(err_fd); });
    (void)pipes.stderr_fd.release();
  } catch (const std::system_error& e) {
    pipes.stdin_fd.reset();
    pipes.stderr_fd.reset();
    channel->drop_receiver();
    out_thread.release(std::chrono::milliseconds(0));
    return CoreError::config("spawn stderr drainer: " + os_error_text(e.code().value()));
  }

  // Requests are written without blocking, so that a child that stops
  // reading its input costs a request its time-out, not the daemon its
  // loop (a request is megabytes, more than the pipe holds).
  (void)::fcntl(pipes.stdin_fd.get(), F_SETFL, ::fcntl(pipes.stdin_fd.get(), F_GETFL) | O_NONBLOCK);

  // Install the new child; the old child's pipes close here.
  release_child_io(std::chrono::milliseconds(100));
  child_ = std::move(child).value();
  stdin_fd_ = std::move(pipes.stdin_fd);
  replies_ = std::move(channel);
  stdout_thread_ = std::move(out_thread);
  stderr_thread_ = std::move(err_thread);
  return {};
}

void PluginRunner::kill_child() {
  if (!alive_) return;
  alive_ = false;
  child_.signal(SIGKILL);
}

Result<nlohmann::json> PluginRunner::request(const nlohmann::json& req, RequestTimeout timeout) {
  Result<RunnerReply> reply = request_with_line(req, timeout);
  if (!reply.ok()) return std::move(reply).error();
  return std::move(reply.value().value);
}

Result<RunnerReply> PluginRunner::request_with_line(const nlohmann::json& req, RequestTimeout timeout) {
  std::string name = "<runner>";
  if (req.is_object()) {
    const auto it = req.find("class");
    if (it != req.end() && it->is_string()) name = it->get<std::string>();
  }
  std::string line;
  try {
    // Objects keep their keys sorted, so this is compact text with the
    // keys in ascending byte order.
    line = json_dump(req);
  } catch (const nlohmann::json::exception& e) {
    return CoreError::config(std::string("serialize runner request: ") + e.what());
  }
  // The runner reads its input as UTF-8; a request it cannot decode is
  // refused here instead of costing it its life.
  if (std::optional<std::string> bad = utf8_error_text(line)) return CoreError::config("serialize runner request: " + *bad);
  Result<std::string> text = request_text(std::move(line), name, timeout);
  if (!text.ok()) return std::move(text).error();
  RunnerReply reply;
  reply.line = std::move(text).value();
  try {
    reply.value = nlohmann::json::parse(reply.line);
  } catch (const nlohmann::json::exception& e) {
    return CoreError::config("parse runner response: " + std::string(e.what()) + " (raw: " + reply.line + ")");
  }
  return reply;
}

Result<std::string> PluginRunner::request_text(std::string line, std::string_view name, RequestTimeout timeout) {
  Status begun = begin_request(name, timeout);
  if (!begun.ok()) return std::move(begun).error();
  line += '\n';
  Status sent = send_piece(line);
  if (!sent.ok()) return std::move(sent).error();
  return receive_reply(name, timeout);
}

Status PluginRunner::begin_request(std::string_view name, RequestTimeout timeout) {
  if (needs_respawn()) {
    Status respawned = respawn();
    if (!respawned.ok()) return respawned;
  }
  // A line that came before this request was written answers none of
  // it: the runner printed more than one line for an earlier request (a
  // plugin writing to standard output), whose reply was then taken from
  // the first. Taken as this reply, it would shift every reply after it
  // onto the wrong request.
  if (replies_) {
    if (const size_t stale = replies_->drop_waiting_lines(); stale > 0)
      log_warn(kTarget, "plugin runner output lines that answer no request were dropped",
               {{"lines", LogValue(stale)}});
  }
  // Counted from here, after any respawn with its own exchange.
  send_deadline_ = deadline_after(timeout);
  send_name_ = name;
  send_timeout_secs_ = timeout.secs;
  return {};
}

Status PluginRunner::send_piece(std::string_view piece) {
  if (const int err = write_holding_sigpipe(stdin_fd_.get(), piece, send_deadline_); err != 0) {
    kill_child();
    if (err == ETIMEDOUT) return CoreError::plugin_timeout(send_name_, send_timeout_secs_);
    return CoreError::config("write to plugin runner: " + os_error_text(err));
  }
  return {};
}

void PluginRunner::recycle_reply(std::string text) {
  if (replies_) replies_->give_back(std::move(text));
}

Result<std::string> PluginRunner::receive_reply(std::string_view name, RequestTimeout timeout) {
  RunnerLine item;
  const LineChannel::Recv got =
      replies_ ? replies_->receive(deadline_after(timeout), item) : LineChannel::Recv::Closed;
  switch (got) {
    case LineChannel::Recv::Timeout:
      kill_child();
      return CoreError::plugin_timeout(std::string(name), timeout.secs);
    case LineChannel::Recv::Closed:
      kill_child();
      return CoreError::config("plugin runner closed stdout unexpectedly");
    case LineChannel::Recv::Item:
      break;
  }
  if (item.is_error) {
    kill_child();
    return CoreError::config("read from plugin runner: " + item.text);
  }
  // Replies can be megabytes long: trim in place instead of copying.
  std::string& text = item.text;
  const std::string_view trimmed = trim_json_space(text);
  const size_t lead = static_cast<size_t>(trimmed.data() - text.data());
  text.resize(lead + trimmed.size());
  if (lead > 0) text.erase(0, lead);
  return std::move(text);
}

Status PluginRunner::respawn() {
  if (!child_.reaped()) {
    child_.signal(SIGKILL);
    child_.wait();
  }
  Status spawned = spawn();
  if (!spawned.ok()) {
    runner_pid_->store(0);
    alive_ = false;
    return spawned;
  }
  alive_ = true;
  const uint64_t generation = generation_.fetch_add(1) + 1;

  if (plugins_dir_) {
    Result<nlohmann::json> reply =
        request({{"op", "list"}, {"plugins_dir", *plugins_dir_}}, options_.timings.list);
    if (!reply.ok()) return std::move(reply).error();
    const nlohmann::json& value = reply.value();
    const bool ok = value.is_object() && value.contains("status") && value["status"].is_string() &&
                    value["status"].get<std::string>() == "ok";
    if (!ok) return CoreError::config("re-list after respawn failed: " + json_value_debug(value));
  }
  log_info(kTarget, "plugin runner respawned after failure",
           {{"pid", LogValue(child_.pid())}, {"generation", LogValue(generation)}});
  return {};
}

bool PluginRunner::wait_exit(std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (child_.try_reap()) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(options_.timings.poll);
  }
}

void PluginRunner::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (alive_) {
    // The outcome does not matter: the waits below decide.
    (void)request({{"op", "shutdown"}}, options_.timings.shutdown_request);
  }
  if (!wait_exit(options_.timings.exit_grace)) {
    log_warn(kTarget, "plugin runner didn't exit on shutdown; sending SIGTERM", {{"pid", LogValue(child_.pid())}});
    child_.signal(SIGTERM);
    if (!wait_exit(options_.timings.term_grace)) {
      log_error(kTarget, "plugin runner stuck; sending SIGKILL", {{"pid", LogValue(child_.pid())}});
      child_.signal(SIGKILL);
      child_.wait();
    }
  }
  runner_pid_->store(0);
}

}  // namespace tessorim
