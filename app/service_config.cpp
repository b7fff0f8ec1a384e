#include "app/service_config.h"

#include <map>
#include <utility>

#include "app/config_file.h"

namespace app {
namespace {

// Also names the single route of a file that has no [route] section.
constexpr char kCommandLineRoute[] = "default";

GuardRoute ToGuardRoute(const std::string& name, const Options& options) {
  GuardRoute route;
  route.name = name;
  route.listen = options.listen;
  route.upstream = options.upstream;
  route.upstreamSecurity = options.upstreamSecurity;
  route.upstreamTls.caFile = options.caFile;
  route.upstreamTls.verify = !options.insecureUpstream;
  route.listenCertFile = options.listenCertFile;
  route.listenKeyFile = options.listenKeyFile;
  route.clientTlsCertFile = options.clientTlsCertFile;
  route.clientTlsKeyFile = options.clientTlsKeyFile;
  route.proxyProtocol = options.proxyProtocol;
  route.checker = options.checker;
  return route;
}

// Tells whether the layer holds the setting, not whether its value was accepted. LoadServiceConfig
// relies on this to tell a refused upstream from one that was not set.
bool Given(const SettingLayer& layer, const std::string& name) {
  for (const SettingValue& value : layer) {
    if (value.setting->name == name) {
      return true;
    }
  }
  return false;
}

// Port 0 is any free port: routes may share it.
bool AnyPort(const std::string& listen) {
  return listen.size() >= 2 && listen.compare(listen.size() - 2, 2, ":0") == 0;
}

}  // namespace

// The same options serve as the global part and as the route's own. `file` and the route's
// `origin` stay empty, which marks the command line as the source.
ServiceConfig ServiceConfigFromCommandLine(const Options& options) {
  ServiceConfig config;
  config.global = options;
  RouteConfig route;
  route.name = options.command == Command::kIntercept ? "intercept" : kCommandLineRoute;
  route.options = options;
  config.routes.push_back(std::move(route));
  return config;
}

namespace {

// A route of the file with its settings applied, before the checks that
// look at all routes.
struct RouteToCheck {
  RouteConfig route;
  // Setting name to the place its value came from. An entry may be missing or empty, so code that
  // builds a message needs a fallback.
  std::map<std::string, std::string> origins;
  std::string where;  // for messages that no line is to blame for
};

// The routes of the file's [route] sections: the global part, then the
// section, then the command line's `overrides` over each.
std::vector<RouteToCheck> SectionRoutes(const ConfigFile& file, const std::string& path,
                                        const Options& base,
                                        const std::map<std::string, std::string>& baseOrigins,
                                        const SettingLayer& overrides,
                                        std::vector<std::string>* errors) {
  for (const char* name : {"listen", "upstream"}) {
    if (file.routes.size() > 1 && Given(overrides, name)) {
      errors->push_back("--" + std::string(name) + " on the command line cannot stand for the " +
                        std::to_string(file.routes.size()) + " routes of " + path + " (set " +
                        name + " in each [route] section)");
    }
  }
  std::vector<RouteToCheck> routes;
  for (const ConfigSection& section : file.routes) {
    if (!section.valid) {
      continue;
    }
    RouteToCheck next;
    next.route.name = section.name;
    next.route.origin = section.file + ":" + std::to_string(section.line);
    next.route.options = base;
    next.origins = baseOrigins;
    next.where = next.route.origin;
    // A proxy-protocol-from of the global part or the command line is a
    // default, needed only by the routes that take headers: only the
    // route's own (accepted) value needs the route's proxy-protocol.
    next.route.options.proxyProtocol.fromGiven = false;
    ApplyLayer(section.settings, &next.route.options, errors, &next.origins);
    const bool fromGiven = next.route.options.proxyProtocol.fromGiven;
    ApplyLayer(overrides, &next.route.options, errors, &next.origins);
    next.route.options.proxyProtocol.fromGiven = fromGiven;
    routes.push_back(std::move(next));
  }
  return routes;
}

// A default proxy-protocol-from needs at least one route that takes headers.
void CheckDefaultProxyProtocolFrom(const std::vector<RouteToCheck>& routes, const std::string& path,
                                   const std::string& origin, std::vector<std::string>* errors) {
  bool taken = false;
  for (const RouteToCheck& next : routes) {
    taken = taken || next.route.options.proxyProtocol.enabled;
  }
  if (!taken) {
    errors->push_back(
        (origin.empty() ? path + ": --proxy-protocol-from" : origin + ": proxy-protocol-from") +
        " needs proxy-protocol in at least one route");
  }
}

// Checks each route (an upstream, its settings, an address of its own) and
// hands it to `out`.
void CheckRoutes(std::vector<RouteToCheck>* routes, ServiceConfig* out,
                 std::vector<std::string>* errors) {
  std::map<std::string, std::string> listeners;  // listen address -> route
  for (RouteToCheck& next : *routes) {
    RouteConfig& route = next.route;
    const std::string label = "route " + route.name;
    if (route.options.upstream.empty()) {
      errors->push_back(next.where + ": " + label + " has no upstream = HOST:PORT");
    }
    std::string error;
    if (!CheckRouteSettings(route.options, next.origins, label + ": ", &error)) {
      errors->push_back(error);
    }
    const std::string& listen = route.options.listen;
    const auto earlier = listeners.find(listen);
    if (earlier != listeners.end() && !AnyPort(listen)) {
      const auto origin = next.origins.find("listen");
      const std::string where =
          origin != next.origins.end() && !origin->second.empty() ? origin->second : next.where;
      errors->push_back(where + ": " + label + " listens on " + listen + " as route " +
                        earlier->second + " does (each route needs an address of its own)");
    } else {
      listeners.emplace(listen, route.name);
    }
    out->routes.push_back(std::move(route));
  }
}

}  // namespace

bool LoadServiceConfig(const std::string& path, const SettingLayer& commandLine, ServiceConfig* out,
                       std::vector<std::string>* errors) {
  *out = ServiceConfig{};
  out->file = path;
  const size_t before = errors->size();
  ConfigFile file;
  if (!ReadConfigFile(path, &file, errors) && file.global.empty() && file.routes.empty()) {
    return false;
  }
  SettingLayer overrides;
  for (const SettingValue& value : commandLine) {
    if (value.setting->scope != SettingScope::kCommandLine) {
      overrides.push_back(value);
    }
  }

  Options base;
  std::map<std::string, std::string> baseOrigins;
  ApplyLayer(file.global, &base, errors, &baseOrigins);
  out->global = base;
  std::map<std::string, std::string> globalOrigins = baseOrigins;
  ApplyLayer(overrides, &out->global, errors, &globalOrigins);

  std::vector<RouteToCheck> routes;
  if (file.routes.empty()) {
    if (out->global.upstream.empty()) {
      if (Given(file.global, "upstream")) {
        return false;  // its value was refused, and told
      }
      errors->push_back(path +
                        ": no route: add a [route NAME] section with upstream = HOST:PORT (or set "
                        "upstream in the global part for a single route)");
      return false;
    }
    RouteToCheck one;
    one.route.name = kCommandLineRoute;
    one.route.origin = path;
    one.route.options = out->global;
    one.origins = globalOrigins;
    one.where = path;
    routes.push_back(std::move(one));
  } else {
    routes = SectionRoutes(file, path, base, baseOrigins, overrides, errors);
    if (Given(file.global, "proxy-protocol-from") || Given(overrides, "proxy-protocol-from")) {
      CheckDefaultProxyProtocolFrom(routes, path, globalOrigins["proxy-protocol-from"], errors);
    }
  }
  CheckRoutes(&routes, out, errors);
  return errors->size() == before;
}

// The routes supply the per-route values; checker, bounds, tracing and the rest are taken from the
// global settings, even though each route's options have fields for them too.
GuardOptions ToGuardOptions(const ServiceConfig& config) {
  GuardOptions options;
  for (const RouteConfig& route : config.routes) {
    options.routes.push_back(ToGuardRoute(route.name, route.options));
  }
  options.nameRoutes = !config.file.empty();
  options.intercept = config.global.command == Command::kIntercept;
  options.interceptSettings = config.global.intercept;
  options.checker = config.global.checker;
  options.bounds = config.global.bounds;
  options.traceLevel = config.global.traceLevel;
  options.pluginPath = config.global.pluginPath;
  return options;
}

std::vector<std::string> DescribeRoutes(const ServiceConfig& config) {
  std::vector<std::string> lines;
  for (const RouteConfig& route : config.routes) {
    const GuardRoute guardRoute = ToGuardRoute(route.name, route.options);
    lines.push_back(
        "route " + route.name + ": " + route.options.listen + " -> " + route.options.upstream +
        " (" + DescribeUpstreamSecurity(guardRoute) + "), " + DescribeClientSecurity(guardRoute) +
        " clients" +
        (route.options.proxyProtocol.enabled
             ? ", PROXY protocol headers from " + route.options.proxyProtocol.from.ToString()
             : std::string()));
  }
  return lines;
}

std::vector<std::string> DescribeOwnCheckers(const ServiceConfig& config) {
  std::vector<std::string> lines;
  for (const RouteConfig& route : config.routes) {
    if (!(route.options.checker == config.global.checker)) {
      lines.push_back("route " + route.name +
                      ": checker: " + checker::DescribeOptions(route.options.checker));
    }
  }
  return lines;
}

}  // namespace app
