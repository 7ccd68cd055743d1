/*
 * Checks which events a filter string lets through, how an event is written as a text or JSON
 * line, and when the filter from the environment takes effect. The first two work on values passed
 * in directly. The last changes state that outlives the test: one installed filter holds for the
 * rest of the process, so its steps must run in the written order and before anything else in the
 * process installs a filter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/log.hpp"

namespace kelvo_runtime::log {
namespace {

TEST(LogFilter, DirectivesByTargetAndLevel) {
  struct Case {
    const char* filter;
    const char* target;
    Level level;
    bool enabled;
  };
  // A filter with only target directives turns other targets off, while one with nothing parsable
  // falls back to info. So "kelvo_codegen::exchange=debug" blocks even an error from
  // kelvo_exchange, but "kelvo_exchange=loud" is dropped whole and lets kelvo_codegen log at info.
  const Case cases[] = {
      {"info", "kelvo_exchange", Level::info, true},
      {"info", "kelvo_exchange", Level::debug, false},
      {"warn", "anything", Level::error, true},
      {"off", "kelvo_exchange", Level::error, false},
      {"DEBUG", "kelvo_exchange", Level::debug, true},
      // A target directive covers its target and everything below it at a `::` boundary.
      {"kelvo_codegen::exchange=debug", "kelvo_codegen::exchange", Level::debug, true},
      {"kelvo_codegen::exchange=debug", "kelvo_codegen::exchange::order", Level::debug, true},
      {"kelvo_codegen::exchange=debug", "kelvo_codegen::exchanges", Level::error, false},
      {"kelvo_codegen::exchange=debug", "kelvo_codegen", Level::error, false},
      {"kelvo_codegen::exchange=debug", "kelvo_exchange", Level::error, false},
      // The most specific directive wins, in either order; a bare level covers the rest.
      {"kelvo_codegen=trace,kelvo_codegen::exchange::order=warn", "kelvo_codegen::exchange::order", Level::info,
       false},
      {"kelvo_codegen::exchange::order=warn,kelvo_codegen=trace", "kelvo_codegen::exchange", Level::trace, true},
      {"error, kelvo_exchange = debug", "kelvo_exchange::diagnostic", Level::debug, true},
      {"error,kelvo_exchange=debug", "kelvo_codegen", Level::warn, false},
      {"debug,kelvo_exchange=off", "kelvo_exchange", Level::error, false},
      {"kelvo_exchange=info,kelvo_exchange=trace", "kelvo_exchange", Level::trace, true},
      // Empty and unparsable values mean "info" for everything.
      {"", "kelvo_exchange", Level::info, true},
      {"", "kelvo_exchange", Level::debug, false},
      {" , ", "kelvo_exchange", Level::info, true},
      {"verbose", "kelvo_exchange", Level::info, true},
      {"kelvo_exchange=loud", "kelvo_exchange", Level::debug, false},
      {"kelvo_exchange=loud", "kelvo_codegen", Level::info, true},
      {"=debug", "kelvo_exchange", Level::info, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.filter).enabled(c.target, c.level), c.enabled)
        << "filter '" << c.filter << "' target " << c.target << " level " << static_cast<int>(c.level);
  }
  // The floor is the most verbose level among the directives, whatever their targets: of error,
  // debug and warn that is debug.
  EXPECT_EQ(Filter::parse("error,a=debug,b=warn").floor(), Level::debug);
  EXPECT_EQ(Filter::parse("off").floor(), Level::off);
}

TEST(LogFormat, TextAndJsonLines) {
  const std::string ts = "2026-01-02T03:04:05.000006Z";
  // The level is right-aligned to five characters, so INFO has two spaces before it.
  EXPECT_EQ(format_event(Format::text, ts, "kelvo_codegen::exchange", Level::info,
                         "finished incremental instruction-alignment validation",
                         {{"transfers", 12u}, {"elapsed_ms", 1.5}, {"success", true}}),
            ts + "  INFO kelvo_codegen::exchange: finished incremental instruction-alignment validation "
                 "transfers=12 elapsed_ms=1.5 success=true\n");
  EXPECT_EQ(format_event(Format::json, ts, "kelvo_exchange", Level::debug, "m \"q\"",
                         {{"count", std::uint32_t{7}}, {"delta", -3}, {"ok", false}, {"ratio", 0.25},
                          {"error", std::string("a\"b\\c\nd\te\x01 \xc3\xa9 \xff")}}),
            "{\"timestamp\":\"" + ts +
                "\",\"level\":\"DEBUG\",\"target\":\"kelvo_exchange\",\"message\":\"m \\\"q\\\"\",\"count\":7,"
                "\"delta\":-3,\"ok\":false,\"ratio\":0.25,\"error\":\"a\\\"b\\\\c\\nd\\te\\u0001 \xc3\xa9 \\ufffd\"}\n");
}

// With SPDLOG_LEVEL absent nothing is installed and an event evaluates none of its fields; once it is
// present the filter from its value applies.
TEST(LogInstall, OnlyWhenTheFilterVariableIsPresent) {
  int evaluated = 0;
  // Counts its own calls, so the counter shows whether the macro touched the field expression.
  auto field_value = [&] { return ++evaluated; };
  ::unsetenv("SPDLOG_LEVEL");
  init_from_environment();
  KELVO_LOG("kelvo_exchange", Level::error, "never written", {"n", field_value()});
  EXPECT_EQ(evaluated, 0);
  EXPECT_FALSE(enabled("kelvo_exchange", Level::error));

  ::setenv("SPDLOG_LEVEL", "kelvo_exchange=warn", 1);
  // The earlier call found no variable and did not use up the one installation, so this one still
  // takes effect.
  init_from_environment();
  EXPECT_TRUE(enabled("kelvo_exchange::diagnostic", Level::warn));
  EXPECT_FALSE(enabled("kelvo_exchange", Level::info));
  EXPECT_FALSE(enabled("kelvo_codegen", Level::error));

  // A second installation is ignored.
  ::setenv("SPDLOG_LEVEL", "trace", 1);
  init_from_environment();
  // The trace filter would let info through, so a false here shows that the warn filter is still
  // in force.
  EXPECT_FALSE(enabled("kelvo_exchange", Level::info));
}

}  // namespace
}  // namespace kelvo_runtime::log
