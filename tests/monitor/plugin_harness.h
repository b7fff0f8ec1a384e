// The real plug-in behind the traffic monitor, for end-to-end tests of the
// session model: a host, the plug-in library loaded through the loader
// (path in POP3_PLUGIN_PATH), its task, the monitor and a mail checker; and
// a scripted session driver that feeds chunks in a given order and reads
// back what each side received.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "checker/mail_checker.h"
#include "framework/host.h"
#include "framework/plugin_loader.h"
#include "monitor/traffic_monitor.h"
#include "recording_sink.h"

namespace monitor_test {

class PluginHarness {
 public:
  struct Options {
    checker::CheckerOptions checker;
    // Run the task right after it is made.
    bool run = true;
    // The host's temporary IO (where streams spill to a file).
    framework::HostOptions host;
    // The traffic monitor's (dedicated mode unless relayUnclaimed).
    monitor::MonitorOptions monitor;
    // Receives the monitor's log lines (may be empty).
    monitor::LogFunction log;
  };

  PluginHarness() : PluginHarness(Options{}) {}
  explicit PluginHarness(Options options);
  // Ends the sessions while the task still lives, then closes the task and
  // unloads the library.
  ~PluginHarness();
  PluginHarness(const PluginHarness&) = delete;
  PluginHarness& operator=(const PluginHarness&) = delete;

  // Empty when everything started; else what went wrong.
  const std::string& Error() const { return error_; }

  framework::Host& GetHost() { return host_; }
  monitor::TrafficMonitor& Monitor() { return *monitor_; }
  checker::MailChecker& Checker() { return *checker_; }
  HostObject* Task() const { return task_; }

  // SetState through the task's external table.
  HostError SetTaskState(uint32_t request);
  // The states the task broadcast, in order.
  std::vector<uint32_t> TaskStates() const;
  // The texts of the trace lines written about the task object.
  std::vector<std::string> TaskTraces() const;
  size_t CountTraces(const std::string& text) const;
  // The checker's decisions, in order.
  std::vector<checker::CheckDecision> Decisions() const;

 private:
  mutable framework::Host host_;  // mutable: its trace sink is read from const members
  std::unique_ptr<framework::LoadedPlugin> plugin_;
  std::unique_ptr<checker::MailChecker> checker_;
  std::unique_ptr<monitor::TrafficMonitor> monitor_;
  HostObject* task_ = nullptr;
  HostObject* stateListener_ = nullptr;
  std::string error_;

  mutable std::mutex mutex_;
  std::vector<uint32_t> taskStates_;
  std::vector<checker::CheckDecision> decisions_;
};

// One session driven by a script of chunks.
class ScriptedSession {
 public:
  struct Step {
    int32_t side;  // where the chunk comes from
    std::string bytes;
  };

  explicit ScriptedSession(monitor::TrafficMonitor& monitor, uint32_t clientProcessId = 0);
  ~ScriptedSession();
  ScriptedSession(const ScriptedSession&) = delete;
  ScriptedSession& operator=(const ScriptedSession&) = delete;

  bool Opened() const { return session_ != nullptr; }
  monitor::MonitorSession& Session() { return *session_; }

  // False once the session has ended.
  bool Client(const std::string& bytes);
  bool Server(const std::string& bytes);
  bool Play(const std::vector<Step>& steps);
  void Close();

  std::string ClientReceived() const { return client_->Bytes(); }
  std::string ServerReceived() const { return server_->Bytes(); }
  const RecordingSink& ClientSink() const { return *client_; }

 private:
  std::shared_ptr<RecordingSink> client_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingSink> server_ = std::make_shared<RecordingSink>();
  std::shared_ptr<monitor::MonitorSession> session_;
};

// Everything the server sent in `steps`, and everything the client sent.
std::string ServerBytes(const std::vector<ScriptedSession::Step>& steps);
std::string ClientBytes(const std::vector<ScriptedSession::Step>& steps);

}  // namespace monitor_test
