// Guard::Status: what pop3guard status lists, read from the routes in force
// and from the traffic monitor's table of open sessions (each session's
// route, client, user, activity and byte counts are its own, kept by the
// monitor as the front end and the checker report them).
#include <algorithm>
#include <mutex>

#include "app/guard.h"

namespace app {

ControlStatus Guard::Status() const {
  ControlStatus status;
  {
    std::lock_guard<std::mutex> lock(routesMutex_);
    for (const RunningRoute& running : routes_) {
      ControlRoute route;
      route.name = running.route.name;
      route.listen = running.route.listen;
      if (running.listener != nullptr &&
          running.route.listen.rfind(":" + std::to_string(running.listener->Port())) ==
              std::string::npos) {
        route.listen += " (port " + std::to_string(running.listener->Port()) + ")";
      }
      route.upstream =
          running_.intercept ? "(each connection's original destination)" : running.route.upstream;
      route.up = running.upstreamDown == nullptr || !running.upstreamDown->load();
      status.routes.push_back(std::move(route));
    }
  }
  if (monitor_ == nullptr) {
    return status;
  }
  for (const std::shared_ptr<monitor::MonitorSession>& session : monitor_->Sessions()) {
    if (session->Ended()) {
      continue;
    }
    const monitor::SessionOrigin origin = session->Origin();
    const monitor::SessionCounters counters = session->Counters();
    ControlSession shown;
    shown.id = session->Id();
    shown.route = origin.route;
    shown.client = session->ClientAddress();
    shown.user = origin.user;
    shown.state = monitor::ActivityName(session->Activity());
    shown.bytesToClient = counters.toClient;
    shown.bytesToServer = counters.toServer;
    shown.age = std::chrono::duration_cast<std::chrono::seconds>(session->Age());
    status.sessions.push_back(std::move(shown));
  }
  std::sort(status.sessions.begin(), status.sessions.end(),
            [](const ControlSession& a, const ControlSession& b) { return a.id < b.id; });
  return status;
}

}  // namespace app
