// The launcher's own entry (lib::run: tray icon, main window, boot thread)
// on the recording fake shell, whose event loop runs until the application
// exits, as a process that a test can end part way:
//
//   launcher_driver [OPTION...]                   boots and stays up
//   launcher_driver [OPTION...] apply VERSION DIR boots, then names that
//                   bundle pending and asks for the switch as the launcher
//                   page would
//
// --bundle-server URL replaces the test build's bundle server address with
// the test's own server, on a port of the system's choosing; --engine-port N
// starts the engine on a port the test chose, so concurrent tests never
// share one.
//
// SIGUSR1 chooses Quit from the tray menu; the process then ends as the
// real launcher does when its event loop ends. An exit handler writes
// "static teardown ran" to standard output if the process goes through the
// static teardown, which that end must skip. HOME is the test's.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "../support/driver_options.h"
#include "api_bridge.h"
#include "build_constants.h"
#include "bundle_manager/store.h"
#include "lib.h"
#include "shell/fake.h"
#include "startup/boot.h"
#include "tray.h"

namespace {

using namespace std::chrono_literals;

// The fake that lib::run builds, once its set-up has started the boot.
std::shared_ptr<shell::FakeBackend> launcher_fake() {
  for (;;) {
    if (auto fake = shell::FakeBackend::last_default(); fake && !fake->emits().empty()) return fake;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit([] {
    std::fputs("static teardown ran\n", stdout);
    std::fflush(stdout);
  });
  // Blocked before any thread starts, so only sigwait below sees it.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  auto options = kestrune::testing::read_driver_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "bad engine port\n");
    return 2;
  }
  kestrune::api_bridge::set_tuning(options->tuning);
  const int next = options->next;
  std::string apply_version, apply_dir;
  if (argc == next + 3 && std::string_view(argv[next]) == "apply") {
    apply_version = argv[next + 1];
    apply_dir = argv[next + 2];
  }
  std::thread([quit, apply_version, apply_dir] {
    auto fake = launcher_fake();
    if (!apply_version.empty()) {
      while (kestrune::startup::BOOTING.load()) std::this_thread::sleep_for(20ms);
      if (!kestrune::bundle_manager::set_pending({.version = apply_version, .path = apply_dir})) std::_Exit(2);
      (void)fake->invoke_from_page("main", "app://localhost/index.html", "apply_pending_update");
    }
    int signal = 0;
    sigwait(&quit, &signal);
    fake->fire_menu_event(std::string(kestrune::tray::TRAY_ID), std::string(kestrune::tray::QUIT_ITEM_ID));
  }).detach();

  shell::FakeBackend::hold_default_loops();
  kestrune::lib::run(options->constants);
}
