/*
 * Checks that loggers are shared by name, silent until a level is set, and write to a sink added
 * at run time.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace qlog = quillora::log;

TEST(Log, LoggersAreNamedSharedAndSilentUntilEnabled) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  sink->set_pattern("%n|%l|%v");
  qlog::add_sink(sink);

  auto logger = qlog::get("quillora_lib::test_module");
  EXPECT_EQ(logger->name(), "quillora_lib::test_module");
  EXPECT_EQ(qlog::get("quillora_lib::test_module"), logger);
  logger->info("hidden");
  logger->flush();
  EXPECT_EQ(out.str(), "");

  qlog::set_level(spdlog::level::debug);
  logger->debug("shown {}", 1);
  qlog::get("quillora_lib::later")->warn("also");
  qlog::get("quillora_lib::test_module")->flush();
  qlog::get("quillora_lib::later")->flush();
  EXPECT_EQ(out.str(), "quillora_lib::test_module|debug|shown 1\nquillora_lib::later|warning|also\n");

  // Level and sinks outlive this test, so both are put back. The sink writes to the local stream
  // and must be detached before that stream is destroyed.
  qlog::set_level(spdlog::level::off);
  qlog::remove_sink(sink);
}
