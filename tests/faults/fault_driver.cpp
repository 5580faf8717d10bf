// The launcher's bundle steps without a window: a boot (the bundle to start,
// a pending one switched to, the engine healthy, pruning), the background
// update and the page's switch to the pending bundle, in the order given on
// the command line, on the fake shell with the application's context. The
// data directory comes from HOME. Prints each step's outcome; exits 0 when
// every step succeeded, 1 when one failed, 2 on bad usage. The engine is
// stopped at the end. --bundle-server replaces the test build's bundle
// server address with the test's own server; --engine-port starts the
// engine on a port the test chose, so concurrent tests never share one.
//
//   fault_driver [--bundle-server URL] [--engine-port N] RESOURCE_DIR STEP...
//   STEP: boot | update | switch
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "api_bridge.h"
#include "base/number.h"
#include "build_constants.h"
#include "context/context.h"
#include "lib.h"
#include "shell/context.h"
#include "shell/fake.h"
#include "startup/boot.h"
#include "startup/switch.h"

namespace {

using namespace kestrune;

Status run_step(std::string_view step, const shell::App& app, const startup::Settings& settings) {
  if (step == "boot") return startup::boot(app, settings);
  if (step == "switch") return startup::apply_pending_update(app, settings);
  // The background update reports a failure in the log only, as it does in
  // the launcher.
  startup::run_background_update(app, settings, startup::app_version_text(app));
  return ok();
}

}  // namespace

int main(int argc, char** argv) {
  build::Constants constants = build::CONSTANTS;
  api_bridge::Tuning tuning;
  bool usable = true;
  while (usable && argc > 2) {
    const std::string_view option = argv[1];
    if (option == "--bundle-server") {
      constants.bundle_server = argv[2];
    } else if (option == "--engine-port") {
      auto port = parse_digits<std::uint16_t>(argv[2]);
      usable = port && *port != 0;
      if (usable) tuning.port = *port;
    } else {
      break;
    }
    argc -= 2;
    argv += 2;
  }
  if (!usable || argc < 3) {
    std::fprintf(stderr,
                 "usage: fault_driver [--bundle-server URL] [--engine-port N] RESOURCE_DIR boot|update|switch...\n");
    return 2;
  }
  api_bridge::set_tuning(tuning);
  for (int i = 2; i < argc; ++i) {
    std::string_view step = argv[i];
    if (step != "boot" && step != "update" && step != "switch") {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 2;
    }
  }
  auto context = context::generate_context(constants);
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 1;
  }
  auto backend = std::make_shared<shell::FakeBackend>();
  backend->runtime.context = std::make_shared<const shell::Context>(std::move(*context));
  backend->add_window(shell::FakeWindow{.config = {.label = "main"}});
  backend->set_resource_dir(argv[1]);
  const shell::App app(backend);
  const startup::Settings settings = lib::startup_settings(constants);

  int code = 0;
  for (int i = 2; i < argc; ++i) {
    Status done = run_step(argv[i], app, settings);
    std::printf("step %s: %s\n", argv[i], done ? "ok" : done.error().c_str());
    std::fflush(stdout);
    if (!done) {
      code = 1;
      break;
    }
  }
  api_bridge::stop();
  return code;
}
