// The load benchmark (bench/onvif-load) kept from rotting: a short run per
// backend, judged by the rows it prints and by its answers, never by its
// figures.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "child-process.h"
#include "named-rows.h"

namespace {

using named_rows::by_name;
using named_rows::PrintTo;

struct LoadCase {
  const char *name;
  const char *backend;
};

class LoadProgram : public ::testing::TestWithParam<LoadCase> {};

std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

bool is_number(const std::string &text) {
  gchar *end = nullptr;
  g_ascii_strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0';
}

// 1 and 8 connections, keep-alive on and off, GetStatus and Move: a row for
// each, every request answered by its response (no fault of any kind: the
// worker bound is not reached), and the CPU rows of the processes taking
// part.
TEST_P(LoadProgram, PrintsWellFormedRowsWithoutFaults) {
  const LoadCase &row = GetParam();
  const ToolRun run = run_program({ONVIF_LOAD, std::string("--backend=") + row.backend,
                                   "--duration=0.2", "--connections=1,8", "--keep-alive=on,off"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::set<std::string> cells;
  std::set<std::string> processes;
  for (const std::string &line : lines_of(run.out)) {
    const std::vector<std::string> fields = fields_of(line);
    ASSERT_FALSE(fields.empty());
    const std::string cell = fields.size() > 4 ? fields[1] + " " + fields[3] + " " + fields[4] : "";
    if (fields[0] == "cpu") {
      ASSERT_EQ(fields.size(), 9u) << line;
      for (std::size_t i = 6; i < 9; ++i) {
        EXPECT_TRUE(is_number(fields[i])) << line;
      }
      processes.insert(fields[5]);
      continue;
    }
    ASSERT_EQ(fields[0], "service") << line;
    ASSERT_EQ(fields.size(), 15u) << line;
    EXPECT_THAT(fields[1], ::testing::AnyOf("GetStatus", "Move")) << line;
    EXPECT_EQ(fields[2], row.backend) << line;
    EXPECT_THAT(fields[3], ::testing::AnyOf("1", "8")) << line;
    EXPECT_THAT(fields[4], ::testing::AnyOf("on", "off")) << line;
    for (std::size_t i = 5; i < 15; ++i) {
      EXPECT_TRUE(is_number(fields[i])) << line;
    }
    EXPECT_GT(g_ascii_strtod(fields[5].c_str(), nullptr), 0) << "no request answered: " << line;
    EXPECT_EQ(fields[8], "0") << "busy faults: " << line;
    EXPECT_EQ(fields[9], "0") << "unexpected answers: " << line;
    EXPECT_EQ(fields[10], fields[3]) << "in-process threads: " << line;
    EXPECT_TRUE(cells.insert(cell).second) << "twice: " << line;
  }
  EXPECT_EQ(cells.size(), 8u) << run.out;
  EXPECT_TRUE(processes.count("wsfocus-onvif") == 1 && processes.count("dbus-daemon") == 1 &&
              processes.count("client") == 1)
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, LoadProgram,
                         ::testing::Values(LoadCase{"motorized", "motorized"},
                                           LoadCase{"optics_library", "optics"},
                                           LoadCase{"ptz", "ptz"}),
                         by_name);

}  // namespace
