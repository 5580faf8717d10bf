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
#include <cstdio>
#include <memory>
#include <string_view>

#include "../support/driver_options.h"
#include "api_bridge.h"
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
  auto options = testing::read_driver_options(argc, argv);
  if (!options || argc < options->next + 2) {
    std::fprintf(stderr,
                 "usage: fault_driver [--bundle-server URL] [--engine-port N] RESOURCE_DIR boot|update|switch...\n");
    return 2;
  }
  argc -= options->next - 1;
  argv += options->next - 1;
  const build::Constants& constants = options->constants;
  api_bridge::set_tuning(options->tuning);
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
