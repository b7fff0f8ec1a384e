/*
 * Starts a host, loads the plug-in into it and wires a mail checker and a traffic monitor around
 * the plug-in's task, so that tests can push bytes through the whole chain. Scripted chunks enter
 * through a monitor session, and what comes out is kept by that session's two sinks. Checker
 * decisions and task states arrive by callback and are stored under one mutex, from which tests
 * take copies. Construction stops at the first failure and leaves its reason in the error text.
 * Teardown runs in a fixed order, with the library unloaded last.
 */
#include "plugin_harness.h"

#include <cstdlib>

namespace monitor_test {

// An early return leaves the later members null, so a test must find Error() empty before it calls
// Monitor() or Checker(), which dereference them.
PluginHarness::PluginHarness(Options options) : host_(options.host) {
  const char* path = std::getenv("POP3_PLUGIN_PATH");
  if (path == nullptr || *path == '\0') {
    error_ = "POP3_PLUGIN_PATH is not set";
    return;
  }
  plugin_ = framework::PluginLoader::Load(path, host_, &error_);
  if (plugin_ == nullptr) {
    if (error_.empty()) {
      error_ = "the plug-in did not load";
    }
    return;
  }
  checker_ = std::make_unique<checker::MailChecker>(host_, options.checker);
  checker_->SetObserver([this](const checker::CheckDecision& decision) {
    std::lock_guard<std::mutex> lock(mutex_);
    decisions_.push_back(decision);
  });
  monitor_ = std::make_unique<monitor::TrafficMonitor>(host_, options.log, options.monitor);
  checker_->Attach(monitor_->TargetParent());

  // The listener is registered before the task exists, so no state sent after creation is missed.
  // States broadcast while CreateTask is still running are dropped, because task_ is null until it
  // returns.
  stateListener_ = host_.NewObject(nullptr, 0);
  host_.AddHandler(
      stateListener_, MSGCLS_TASK_STATE, host_.TaskManager(), 0,
      [this](uint32_t, uint32_t state, HostObject* sender, HostObject*, void*, int32_t) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sender != nullptr && sender == task_) {
          taskStates_.push_back(state);
        }
        return ERR_OK;
      });

  HostObject* task = nullptr;
  const HostError created = host_.CreateTask(IID_TASK, PID_POP3_PROTOCOLLER, &task);
  if (HostFailed(created) || task == nullptr) {
    error_ = "the task could not be made: " + framework::TraceSink::ErrorName(created);
    return;
  }
  {
    // The lock must end before SetTaskState below: the state handler takes the same non-recursive
    // mutex and would deadlock if the state were broadcast within that call.
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
  }
  if (options.run) {
    const HostError ran = SetTaskState(TASK_REQUEST_RUN);
    if (HostFailed(ran)) {
      error_ = "the task did not run: " + framework::TraceSink::ErrorName(ran);
    }
  }
}

PluginHarness::~PluginHarness() {
  // The null checks here and below let a harness whose constructor stopped halfway be destroyed as
  // well.
  if (monitor_ != nullptr) {
    for (const std::shared_ptr<monitor::MonitorSession>& session : monitor_->Sessions()) {
      session->Close("the test is over");
    }
  }
  if (task_ != nullptr) {
    host::CloseObject(task_);
  }
  if (stateListener_ != nullptr) {
    host_.RemoveHandlers(stateListener_, MSGCLS_TASK_STATE);
    host::CloseObject(stateListener_);
  }
  // Left to member destruction, mutex_ and decisions_ would go before the checker, whose observer
  // uses them. The plug-in goes last so that its code stays loaded while the others are torn down.
  monitor_.reset();
  checker_.reset();
  plugin_.reset();
}

HostError PluginHarness::SetTaskState(uint32_t request) {
  return host_.CallTaskMethod(task_, 3, request);
}

std::vector<uint32_t> PluginHarness::TaskStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taskStates_;
}

std::vector<std::string> PluginHarness::TaskTraces() const {
  std::vector<std::string> texts;
  for (const framework::TraceLine& line : host_.Trace().Lines()) {
    if (line.object == task_) {
      texts.push_back(line.text);
    }
  }
  return texts;
}

size_t PluginHarness::CountTraces(const std::string& text) const {
  size_t count = 0;
  for (const std::string& line : TaskTraces()) {
    // The whole line must match, so a trace that merely contains the text isn't counted.
    count += line == text ? 1 : 0;
  }
  return count;
}

std::vector<checker::CheckDecision> PluginHarness::Decisions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return decisions_;
}

// The sinks are declared before session_ and so already exist when they are passed here; changing
// the member order would hand over unconstructed pointers.
ScriptedSession::ScriptedSession(monitor::TrafficMonitor& monitor, uint32_t clientProcessId)
    : session_(monitor.OpenSession(client_, server_, clientProcessId)) {}

ScriptedSession::~ScriptedSession() { Close(); }

bool ScriptedSession::Client(const std::string& bytes) {
  return session_ != nullptr &&
         session_->Feed(SIDE_CLIENT, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool ScriptedSession::Server(const std::string& bytes) {
  return session_ != nullptr &&
         session_->Feed(SIDE_SERVER, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool ScriptedSession::Play(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    // Play stops at the first chunk that is refused, and the remaining steps are never fed.
    if (!(step.side == SIDE_CLIENT ? Client(step.bytes) : Server(step.bytes))) {
      return false;
    }
  }
  return true;
}

void ScriptedSession::Close() {
  // The pointer is kept after closing, so Session() can still be queried; the destructor then
  // calls Close on the session a second time.
  if (session_ != nullptr) {
    session_->Close("the script is over");
  }
}

std::string ServerBytes(const std::vector<ScriptedSession::Step>& steps) {
  std::string bytes;
  for (const ScriptedSession::Step& step : steps) {
    if (step.side == SIDE_SERVER) {
      bytes += step.bytes;
    }
  }
  return bytes;
}

std::string ClientBytes(const std::vector<ScriptedSession::Step>& steps) {
  std::string bytes;
  for (const ScriptedSession::Step& step : steps) {
    if (step.side == SIDE_CLIENT) {
      bytes += step.bytes;
    }
  }
  return bytes;
}

}  // namespace monitor_test
