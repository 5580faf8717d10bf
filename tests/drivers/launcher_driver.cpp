// The launcher's own wiring (tray icon, main window, boot thread) on the
// recording fake shell, as a process that a test can end part way:
//
//   launcher_driver                   boots and stays up
//   launcher_driver apply VERSION DIR boots, then names that bundle pending
//                                     and asks for the switch as the
//                                     launcher page would
//
// SIGUSR1 chooses Quit from the tray menu, after which the process returns
// from main as the real launcher does when its event loop ends. HOME is the
// test's.
#include <signal.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "bundle_manager/bundle_manager.h"
#include "lib.h"
#include "shell/fake.h"
#include "startup.h"
#include "tray.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  // Blocked before any thread starts, so only sigwait below sees it.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);

  kestrune::lib::run();
  auto fake = shell::FakeBackend::last_default();
  if (!fake) return 2;

  if (argc == 4 && std::string_view(argv[1]) == "apply") {
    while (kestrune::startup::BOOTING.load()) std::this_thread::sleep_for(20ms);
    if (!kestrune::bundle_manager::set_pending({.version = argv[2], .path = argv[3]})) return 2;
    (void)fake->invoke_from_page("main", "app://localhost/index.html", "apply_pending_update");
  }

  int signal = 0;
  sigwait(&quit, &signal);
  fake->fire_menu_event(std::string(kestrune::tray::TRAY_ID), std::string(kestrune::tray::QUIT_ITEM_ID));
  return 0;
}
