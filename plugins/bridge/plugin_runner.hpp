// The daemon's side of the one long-lived plugin runner process that
// hosts every external plugin: starting it after the trust check of its
// script, one JSON-lines request/reply exchange with a time-out, killing
// it after a failed exchange and starting a new one before the next
// request, and the orderly shutdown. Every call is made with the runner's
// mutex held (see SharedPluginRunner).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "plugins/bridge/line_channel.hpp"
#include "plugins/bridge/runner_child.hpp"
#include "plugins/bridge/runner_streams.hpp"

namespace tessorim {

// The cell through which the signal handlers learn the runner's pid: the
// current child's pid, or 0 when there is none. Must outlive the runner.
using RunnerPidCell = std::atomic<int32_t>;

// A request's time-out: whole seconds plus nanoseconds.
struct RequestTimeout {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  static RequestTimeout seconds(uint64_t s) { return {s, 0}; }
  static RequestTimeout of(std::chrono::nanoseconds d);
};

// The waits of the runner. The defaults are the production values; tests
// shorten the shutdown waits.
struct RunnerTimings {
  RequestTimeout list = RequestTimeout::seconds(30);
  RequestTimeout init = RequestTimeout::seconds(30);
  RequestTimeout shutdown_request = RequestTimeout::seconds(3);
  std::chrono::milliseconds exit_grace{3000};  // after the shutdown request
  std::chrono::milliseconds term_grace{3000};  // after SIGTERM
  std::chrono::milliseconds poll{50};
  // How long the final release waits for the reader threads to end.
  std::chrono::milliseconds thread_release{1000};
};

struct RunnerOptions {
  // The runner script; empty means the host's fixed runner path.
  std::filesystem::path script;
  RunnerTimings timings;
};

// The script path used when RunnerOptions::script is empty.
std::filesystem::path default_runner_script();

// One reply: the parsed value and the trimmed line it came from.
struct RunnerReply {
  nlohmann::json value;
  std::string line;
};

class PluginRunner {
 public:
  // Spawns the child (trust check first) and returns a running runner with
  // generation 1, or CoreError::Config with the failure's text.
  static Result<std::unique_ptr<PluginRunner>> start(RunnerPidCell& runner_pid, RunnerOptions options = {});
  ~PluginRunner();
  PluginRunner(const PluginRunner&) = delete;
  PluginRunner& operator=(const PluginRunner&) = delete;

  // One exchange: respawns first when dead, writes the request as one
  // compact line and waits for one reply line. Failures kill the child
  // (except a reply that is not JSON); a time-out is PluginTimeout.
  Result<nlohmann::json> request(const nlohmann::json& req, RequestTimeout timeout);
  // request() that also hands back the reply's text.
  Result<RunnerReply> request_with_line(const nlohmann::json& req, RequestTimeout timeout);
  // The same exchange for a request already written as compact JSON text
  // (no line end); `name` is the name a time-out error carries. Returns
  // the reply line with surrounding white space removed, not parsed.
  Result<std::string> request_text(std::string line, std::string_view name, RequestTimeout timeout);

  // The same exchange in steps, for a request sent in pieces while the
  // rest of it is still being built: begin_request respawns first when
  // dead; send_piece writes one piece (the last one ends with the line
  // end) and kills the child when that fails, with PluginTimeout (`name`,
  // `timeout`) when the child took too long to read the request;
  // receive_reply waits for the reply line as request_text does.
  Status begin_request(std::string_view name, RequestTimeout timeout);
  Status send_piece(std::string_view piece);
  Result<std::string> receive_reply(std::string_view name, RequestTimeout timeout);
  // The buffer requests are built in, kept for the runner's life so that
  // every request reuses the same memory.
  std::string& request_buffer() { return request_buffer_; }
  // Hands a reply's text back once read, so that the next reply is read
  // into the same memory.
  void recycle_reply(std::string text);

  // Kills and reaps the old child, starts a new one, raises the generation
  // and lists the last plugins directory again.
  Status respawn();
  // Asks the child to exit, then SIGTERM and SIGKILL as needed; final.
  void shutdown();
  // Marks the runner dead and sends SIGKILL to the child (not waited for).
  void kill_child();

  bool alive() const { return alive_; }
  bool is_shut_down() const { return shut_down_; }
  // Dead and not shut down: the next request starts a new child.
  bool needs_respawn() const { return !alive_ && !shut_down_; }
  uint64_t generation() const { return generation_.load(); }
  int32_t child_pid() const { return child_.pid(); }
  const RunnerTimings& timings() const { return options_.timings; }

  const std::optional<std::string>& plugins_dir() const { return plugins_dir_; }
  void set_plugins_dir(std::string dir) { plugins_dir_ = std::move(dir); }
  // Plugin-made data carried from one execute to the next.
  nlohmann::json& kept_keys() { return kept_keys_; }
  nlohmann::json& kept_stats_fields() { return kept_stats_fields_; }

 private:
  PluginRunner(RunnerPidCell& runner_pid, RunnerOptions options);
  Status spawn();
  void release_child_io(std::chrono::milliseconds wait);
  bool wait_exit(std::chrono::milliseconds limit);

  RunnerPidCell* runner_pid_;
  RunnerOptions options_;
  RunnerChild child_;
  UniqueFd stdin_fd_;
  std::shared_ptr<LineChannel> replies_;
  ReaderThread stdout_thread_;
  ReaderThread stderr_thread_;
  std::optional<std::string> plugins_dir_;
  std::atomic<uint64_t> generation_{1};
  std::string request_buffer_;
  // The request being sent: by when it must be written, and what its
  // time-out error says.
  std::optional<std::chrono::steady_clock::time_point> send_deadline_;
  std::string send_name_;
  uint64_t send_timeout_secs_ = 0;
  nlohmann::json kept_keys_ = nlohmann::json::object();
  nlohmann::json kept_stats_fields_ = nlohmann::json::object();
  bool alive_ = false;
  bool shut_down_ = false;
};

}  // namespace tessorim
