/*
 * Reads the updater's settings from the `updater` entry of the context's plugin configuration and
 * fails on any missing or mistyped field. updater_config first requires that the backend's runtime
 * has the updater facility registered.
 */
#include "shell/updater.h"

#include "shell/backend.h"
#include "shell/context.h"

namespace shell {

kestrune::Result<UpdaterConfig> read_updater_config(const Context& context) {
  auto it = context.config.plugins.find("updater");
  if (it == context.config.plugins.end() || !it->second.is_object()) return kestrune::fail("updater: no settings");
  const kestrune::json::Value& settings = it->second;
  UpdaterConfig config;
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array())
    return kestrune::fail("updater: `endpoints` must be an array of strings");
  // A single non-string element fails the whole read, so no partial endpoint list is ever
  // returned; an empty array is accepted.
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return kestrune::fail("updater: `endpoints` must be an array of strings");
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return kestrune::fail("updater: `pubkey` must be a string");
  config.pubkey = pubkey->get<std::string>();
  return config;
}

kestrune::Result<UpdaterConfig> updater_config(const App& app) {
  if (!app.backend().runtime.updater) return kestrune::fail("updater: the facility is not registered");
  return read_updater_config(app.context());
}

}  // namespace shell
