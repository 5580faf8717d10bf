// The GTK backend's main-thread rule: what must run on the main thread ends
// the process when called elsewhere, in every build.
#include "gtk_backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "base/log.h"

namespace shell::gtk {
namespace {

TEST(GtkBackendDeathTest, AMainThreadOnlyCallFromAnotherThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kestrune::log::set_sink([](kestrune::log::Level, std::string_view target, std::string_view message) {
          std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
                       static_cast<int>(message.size()), message.data());
        });
        auto backend = std::make_shared<GtkBackend>();  // made here: this is its main thread
        std::thread([&backend] { backend->quit_from_menu(); }).join();
      },
      R"(\[shell\] .*GtkBackend::quit_from_menu.* called off the main thread)");
}

}  // namespace
}  // namespace shell::gtk
