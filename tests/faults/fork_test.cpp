// SPDX-License-Identifier: Apache-2.0
// Measures what docs/reliability.md tells hosts about fork(): a child forked
// after the process's first D-Bus call cannot make D-Bus calls (GLib's D-Bus
// worker thread does not survive the fork, yet GLib believes it runs), while
// the optics-library and status-cache paths work. The host (bus-host) makes
// a call, forks, and its child tries one call of each kind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optics-standin.h>

#include <string>
#include <vector>

#include "host-process.h"
#include "named-rows.h"
#include "private-bus.h"
#include "simulated-camera.h"
#include "standin-env.h"

namespace {

using named_rows::PrintTo;

constexpr const char *kCoordinator = coordinator_bus_name;
constexpr int kAnswerMs = PrivateBus::kDefaultTimeoutMs;
// A child's call waits for a timeout: GLib's 25 s for the Hello of a new
// connection, or the Coordinator's 10 s on the connection it inherited;
// bus-host may first wait up to 10 s for its threads to be quiet.
constexpr int kChildMs = 50000;
constexpr int kEarlyMs = 250;
constexpr int kLateMs = 3000;

struct ForkCase {
  const char *name;
  std::vector<std::string> options;  // of bus-host
  int timeout_ms;                    // what the child's D-Bus call waits
};

const ForkCase kForkCases[] = {
    // The parent let go of its connection: the child connects anew, and its
    // Hello is never sent.
    {"unheld_child_connects_anew", {}, 25000},
    // The parent holds it: the child's Move is never sent.
    {"held_child_inherits_the_connection", {"--hold"}, 10000},
};

class ForkedChild : public ::testing::TestWithParam<ForkCase> {
 protected:
  void TearDown() override {
    bus.shutdown();
  }

  StandinEnvironment standin;
  PrivateBus bus;
  HostProcess host;
};

// Catches a change in GLib that would let a forked child call the bus (the
// advice to hosts would then be stale), and an optics-library or
// status-cache path that needs the bus.
TEST_P(ForkedChild, WaitsForTheTimeoutOnEveryBusCall) {
  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(start_coordinator(bus));
  const OpticsCapabilities focus = {{0, 1, 0, 1, 0, 0}};
  ASSERT_TRUE(optics_standin_set_capabilities(0, &focus));
  std::vector<std::string> argv = {WSFOCUS_BUS_HOST};
  argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
  ASSERT_TRUE(host.start(argv));
  ASSERT_EQ(host.read_line(kAnswerMs), "ready");
  ASSERT_TRUE(host.send("call"));
  ASSERT_EQ(host.read_line(kAnswerMs), "call 1 -");
  if (GetParam().options.empty()) {
    ASSERT_TRUE(wait_until_disconnected(bus.connection(), host.pid(), kAnswerMs));
  }

  ASSERT_TRUE(host.send("fork"));
  const std::optional<std::string> child = host.read_line(kChildMs);
  ASSERT_TRUE(child.has_value()) << "the child never answered";
  gint64 elapsed_ms = -1;
  gchar text[256] = "";
  int optics = -1;
  int cache = -1;
  int called = -1;
  ASSERT_EQ(std::sscanf(child->c_str(),
                        "child call %d %" G_GINT64_FORMAT " %255[^|]| optics %d | cache %d",
                        &called, &elapsed_ms, text, &optics, &cache),
            5)
      << *child;
  RecordProperty("child_call_ms", std::to_string(elapsed_ms));
  EXPECT_EQ(called, 0) << *child;
  EXPECT_THAT(text, ::testing::MatchesRegex("move_ptz_ext:[0-9]+ .*Timeout was reached "))
      << *child;
  EXPECT_GE(elapsed_ms, GetParam().timeout_ms - kEarlyMs) << *child;
  EXPECT_LT(elapsed_ms, GetParam().timeout_ms + kLateMs) << *child;
  EXPECT_EQ(optics, 1) << *child;
  EXPECT_EQ(cache, 1) << *child;
  EXPECT_EQ(host.read_line(kAnswerMs), "forked 0");

  // The parent itself is unharmed.
  ASSERT_TRUE(host.send("call"));
  EXPECT_EQ(host.read_line(kAnswerMs), "call 1 -");
}

INSTANTIATE_TEST_SUITE_P(Hosts, ForkedChild, ::testing::ValuesIn(kForkCases), named_rows::by_name);

}  // namespace
