#include "checker/clamd_session_pool.h"

#include <string_view>
#include <utility>

namespace checker {

namespace {

constexpr std::string_view kEnd{"zEND\0", 5};

}  // namespace

ClamdSessionPool::~ClamdSessionPool() {
  for (std::unique_ptr<ClamdSession>& session : idle_) {
    End(std::move(session));
  }
}

std::unique_ptr<ClamdSession> ClamdSessionPool::Take() {
  std::vector<std::unique_ptr<ClamdSession>> ended;  // closed outside the lock
  std::unique_ptr<ClamdSession> found;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!idle_.empty() && now - idle_.front()->idleSince > limits_.idleLimit) {
      ended.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    while (found == nullptr && !idle_.empty()) {
      std::unique_ptr<ClamdSession> last = std::move(idle_.back());
      idle_.pop_back();
      if (last->connection.Quiet()) {
        found = std::move(last);
      } else {
        ended.push_back(std::move(last));
      }
    }
  }
  for (std::unique_ptr<ClamdSession>& session : ended) {
    End(std::move(session));
  }
  return found;
}

void ClamdSessionPool::Give(std::unique_ptr<ClamdSession> session) {
  session->idleSince = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < limits_.maxIdle) {
      idle_.push_back(std::move(session));
      return;
    }
  }
  End(std::move(session));
}

size_t ClamdSessionPool::idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size();
}

void ClamdSessionPool::End(std::unique_ptr<ClamdSession> session) {
  if (session != nullptr) {
    session->connection.SendNow(kEnd);
    session->connection.Close();
  }
}

}  // namespace checker
