// The settings `pop3guard serve` runs with: the global ones and one set per
// route, from the command line alone, or from a configuration file with
// the command line's options put over it (a global option replaces the
// file's value, a route option replaces it in every route; --listen and
// --upstream only when the file has a single route).
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/guard.h"

namespace app {

struct RouteConfig {
  std::string name;
  // Where the route came from: "FILE:LINE" of its [route] header, "FILE"
  // for the file's global part, "" for the command line.
  std::string origin;
  Options options;  // the route's settings (its global ones too)
};

struct ServiceConfig {
  std::string file;  // empty: from the command line alone
  Options global;
  std::vector<RouteConfig> routes;
};

// The one route of a command line without --config, named "default"
// ("intercept" for intercept).
// REQUIRES: ParseCommandLine accepted `options`.
ServiceConfig ServiceConfigFromCommandLine(const Options& options);

// Reads the file at `path` and puts `commandLine` over it. Every error goes
// to *errors as "FILE:LINE: reason" ("FILE: reason" when no line is to
// blame; the command line's own are named so). False when there was one.
bool LoadServiceConfig(const std::string& path, const SettingLayer& commandLine, ServiceConfig* out,
                       std::vector<std::string>* errors);

// What the guard is started or reloaded with.
GuardOptions ToGuardOptions(const ServiceConfig& config);

// One line per route: "route NAME: 127.0.0.1:1110 -> pop.example.org:995
// (implicit TLS, certificate verified against the system's store), plain
// clients".
std::vector<std::string> DescribeRoutes(const ServiceConfig& config);

// One line for each route whose checker options are not the global ones:
// "route NAME: checker: clamd unix:/run/clamav/clamd.ctl (...), ...".
std::vector<std::string> DescribeOwnCheckers(const ServiceConfig& config);

}  // namespace app
