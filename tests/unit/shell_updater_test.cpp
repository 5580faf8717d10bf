// The self-update facility's slot: its settings come from the context and
// the builder refuses to register it without them.
#include "shell/builder.h"
#include "shell/updater.h"

#include <gtest/gtest.h>

#include "shell/context.h"
#include "shell/fake.h"

namespace shell {
namespace {
namespace json = kestrune::json;

// Puts the settings under the "updater" key of the context's plugin map, which is where
// read_updater_config looks for them.
Context with_updater(json::Value settings) {
  Context context;
  context.config.plugins["updater"] = std::move(settings);
  return context;
}

TEST(UpdaterConfig, ReadsTheUpdaterSettings) {
  auto config = read_updater_config(with_updater(
      json::parse(R"({"endpoints":["https://example.test/updater/latest.json"],"pubkey":"a2V5"})").value()));
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://example.test/updater/latest.json"});
  EXPECT_EQ(config->pubkey, "a2V5");

  struct Case {
    std::string_view settings;  // empty: no entry
    std::string_view error;
  };
  // Each case breaks one rule. The last case shows that an empty endpoints array is accepted,
  // because only the missing pubkey is reported.
  const Case cases[] = {
      {"", "updater: no settings"},
      {R"({"pubkey":"k"})", "updater: `endpoints` must be an array of strings"},
      {R"({"endpoints":[1],"pubkey":"k"})", "updater: `endpoints` must be an array of strings"},
      {R"({"endpoints":[]})", "updater: `pubkey` must be a string"},
  };
  for (const Case& c : cases) {
    // An empty settings string builds a context with no "updater" entry at all, rather than
    // parsing an empty document.
    Context context = c.settings.empty() ? Context{} : with_updater(json::parse(c.settings).value());
    EXPECT_EQ(read_updater_config(context).error(), c.error) << c.settings;
  }
}

TEST(UpdaterConfig, OnlyARegisteredFacilityHasOne) {
  Context context = with_updater(json::parse(R"({"endpoints":["e"],"pubkey":"k"})").value());
  auto fake = std::make_shared<FakeBackend>();
  // Without .updater() the builder succeeds from the same settings, but the built app has no
  // updater facility, so updater_config on its handle reports it as not registered.
  auto bare = Builder(fake).build(context);
  ASSERT_TRUE(bare);
  EXPECT_EQ(updater_config(bare->handle()).error(), "updater: the facility is not registered");

  // With .updater() the builder reads the settings during build, so the handle yields them. An
  // empty Context makes build itself fail with the read error.
  auto registered = Builder(std::make_shared<FakeBackend>()).updater().build(context);
  ASSERT_TRUE(registered);
  EXPECT_EQ(updater_config(registered->handle())->endpoints, std::vector<std::string>{"e"});
  // Without settings the application cannot be built.
  EXPECT_EQ(Builder(std::make_shared<FakeBackend>()).updater().build(Context{}).error(), "updater: no settings");
}

}  // namespace
}  // namespace shell
