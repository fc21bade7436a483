/*
 * Checks verbosity parsing against a table of DDEBUG and DEBUG settings, that enabled follows
 * changes to the environment after installation, and the exact line StdoutLogger writes. All cases
 * share the process-wide logger and INIT_STATE. Each case therefore sets the variables it needs
 * before calling in, rather than relying on test order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "dorvik_telemetry/telemetry.hpp"

using dorvik_telemetry::Level;

namespace {

// Sets DDEBUG/DEBUG for one case and restores nothing: each case sets both.
void set_env(const char* name, std::optional<std::string> value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

}  // namespace

TEST(Telemetry, VerbosityTable) {
  struct Case {
    std::optional<std::string> ddebug, debug;
    std::uint32_t expected;
  };
  // Each row gives DDEBUG, DEBUG and the expected verbosity; nullopt leaves that variable unset.
  const Case cases[] = {
      {"2", "3", 2},
      {"x", "3", 0},  // DDEBUG set but unparsable: DEBUG is not consulted
      {std::nullopt, "3", 3},
      {std::nullopt, "+1", 1},
      {std::nullopt, " 1", 0},
      {std::nullopt, "1.0", 0},
      {std::nullopt, "-1", 0},
      {std::nullopt, "", 0},
      {std::nullopt, "+", 0},
      {std::nullopt, "4294967295", 4294967295u},
      {std::nullopt, "4294967296", 0},
      {std::nullopt, "7", 7},
      {std::nullopt, std::nullopt, 0},
      {std::string("\xff"), "1", 1},  // DDEBUG not valid UTF-8: fall back to DEBUG
  };
  for (const auto& c : cases) {
    set_env("DDEBUG", c.ddebug);
    set_env("DEBUG", c.debug);
    EXPECT_EQ(dorvik_telemetry::verbosity(), c.expected)
        << "DDEBUG=" << c.ddebug.value_or("<unset>") << " DEBUG=" << c.debug.value_or("<unset>");
  }
  // Leaves both variables unset so that later cases start from a known environment.
  set_env("DDEBUG", std::nullopt);
  set_env("DEBUG", std::nullopt);
}

TEST(Telemetry, LevelsFollowTheEnvironmentAtEveryCheck) {
  ::unsetenv("DDEBUG");
  ::unsetenv("DEBUG");
  dorvik_telemetry::init_from_env();
  // Expects LOGGER to hold the facade; this assumes no other logger was installed earlier in the
  // test binary.
  EXPECT_EQ(dorvik_telemetry::INIT_STATE.load(), 1);
  EXPECT_FALSE(dorvik_telemetry::enabled(Level::Info));
  ::setenv("DEBUG", "1", 1);
  // DEBUG=1 maps to Info, so Error and Info are written while Debug is not.
  EXPECT_TRUE(dorvik_telemetry::enabled(Level::Info));
  EXPECT_TRUE(dorvik_telemetry::enabled(Level::Error));
  EXPECT_FALSE(dorvik_telemetry::enabled(Level::Debug));
  ::setenv("DEBUG", "2", 1);
  EXPECT_TRUE(dorvik_telemetry::enabled(Level::Debug));
  EXPECT_FALSE(dorvik_telemetry::enabled(Level::Trace));
  // The logger is already installed here, so init_from_env reports 1.
  EXPECT_EQ(dorvik_telemetry::init_from_env(), 1);
  ::unsetenv("DEBUG");
}

TEST(Telemetry, InfoLineFormat) {
  ::unsetenv("DDEBUG");
  ::setenv("DEBUG", "1", 1);
  dorvik_telemetry::init_from_env();
  testing::internal::CaptureStdout();
  dorvik_telemetry::facade::log(Level::Info, "dorvik_dataframe::from_internal", "converted");
  // Debug is above Info at verbosity 1 and is dropped, so exactly one line is captured.
  dorvik_telemetry::facade::log(Level::Debug, "t", "hidden");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[INFO dorvik_dataframe::from_internal] converted\n");
  ::unsetenv("DEBUG");
}
