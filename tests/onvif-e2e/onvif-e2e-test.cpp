// SPDX-License-Identifier: Apache-2.0
// wsfocus-onvif end to end: a simulated camera on a private system bus (the
// simulators and the platform stand-ins, as tests/support sets them up), the
// real service on loopback with a fresh users file, and a Node test file
// that drives it with the npm `onvif` client or raw HTTP. The Node side
// checks every answer against what reached the simulator and validates
// every reply against ONVIF's schemas; this side sets the camera up, runs
// `node --test FILE` and checks that the service ran throughout and ended
// cleanly.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child-process.h"
#include "named-rows.h"
#include "onvif-service.h"
#include "served-camera.h"
#include "temp-dir.h"

namespace {

using named_rows::PrintTo;

// Which backend serves the cameras, and how many cameras the service offers.
struct Situation {
  const char *name;  // also the Node side's WSFOCUS_SITUATION
  CameraBackend backend;
  // --cameras of the service. The PTZ camera has a second camera that
  // offers absolute moves only and a third that the device does not have,
  // so that its tests see a kind that is not offered and a camera with no
  // kind at all; the optics library's second channel has no focus, a
  // source without imaging.
  int cameras;
};

class OnvifEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without them only the replies' schema check is skipped (the Node side
    // says so), except where WSFOCUS_REQUIRE_ONVIF_SPECS is set, as in CI.
    ASSERT_TRUE(specs_dir.empty() || g_file_test(specs_dir.c_str(), G_FILE_TEST_IS_DIR))
        << specs_dir << ": WSFOCUS_ONVIF_SPECS names no folder";
    ASSERT_TRUE(!specs_dir.empty() || g_getenv("WSFOCUS_REQUIRE_ONVIF_SPECS") == nullptr)
        << "no folder of ONVIF's WSDL and schema files (../shared/onvif-specs beside the "
           "repository, WSFOCUS_ONVIF_SPECS, or scripts/test's cache), and "
           "WSFOCUS_REQUIRE_ONVIF_SPECS requires them";
    ASSERT_TRUE(camera.start());
    put_standin_tools_on_path();
  }

  void TearDown() override {
    if (service_pid != 0) {
      EXPECT_TRUE(stop_onvif_service(camera.bus, service_pid));
    }
    camera.shutdown();
  }

  void start_optics_sim() {
    ASSERT_TRUE(start_served_optics_sim(camera.bus));
  }

  // The simulated camera, as scripts/demo sets each one up.
  void set_up(const Situation &situation) {
    ASSERT_TRUE(set_up_served_lens(camera.bus, situation.backend));
    g_setenv("WSFOCUS_SITUATION", situation.name, TRUE);
    g_setenv("ONVIF_CAMERAS", std::to_string(situation.cameras).c_str(), TRUE);
  }

  // Writes a users file of one user with a fresh password (an
  // Administrator, as every user of a file without sections), and
  // more_users after it, mode 0600.
  void write_users_file() {
    password = random_password();
    users_path = dir.write(
        "users", "# wsfocus-onvif end-to-end test\n" + user + ":" + password + "\n" + more_users,
        0600);
    ASSERT_FALSE(users_path.empty());
  }

  // Starts wsfocus-onvif on a free loopback port and waits for its ready
  // line, which names the port.
  void start_service(int cameras) {
    ASSERT_NO_FATAL_FAILURE(write_users_file());
    ServiceAddress address;
    ASSERT_TRUE(start_onvif_service(
        camera.bus, {WSFOCUS_ONVIF, "--cameras", std::to_string(cameras), "--users", users_path},
        &service_pid, &address));
    g_setenv("ONVIF_HOST", address.host.c_str(), TRUE);
    g_setenv("ONVIF_PORT", address.port.c_str(), TRUE);
    g_setenv("ONVIF_USER", user.c_str(), TRUE);
    g_setenv("ONVIF_PASSWORD", password.c_str(), TRUE);
    g_setenv("WSFOCUS_ONVIF_CLIENT_DIR", WSFOCUS_SOURCE_DIR "/tools/onvif-client", TRUE);
    g_setenv("WSFOCUS_ONVIF_SPECS", specs_dir.c_str(), TRUE);
    g_setenv("WSFOCUS_REPLY_VALIDATOR", WSFOCUS_E2E_DIR "/validate-replies.py", TRUE);
  }

  // Runs one Node test file (in this directory) with the environment set
  // above and extra variables; its report goes to the test's output.
  testing::AssertionResult run_node(
      const std::string &file,
      const std::vector<std::pair<std::string, std::string>> &extra_env = {}) {
    const ToolRun run = run_program({"node", "--test", std::string(WSFOCUS_E2E_DIR) + "/" + file},
                                    {.environment = extra_env, .capture_output = false});
    if (run.exit_status != 0) {
      return testing::AssertionFailure()
             << "node --test " << file << " failed (exit status " << run.exit_status << ")";
    }
    return testing::AssertionSuccess();
  }

  // Runs tools/onvif-client/move-focus.js (the demo's client) with these
  // arguments; its exit status and what it printed.
  ToolRun run_move_focus(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv = {"node",
                                     WSFOCUS_SOURCE_DIR "/tools/onvif-client/move-focus.js"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv);
  }

  // Whether the service still runs.
  testing::AssertionResult service_runs() {
    return onvif_service_runs(camera.bus, service_pid);
  }

  const std::string specs_dir = onvif_specs_dir();
  SimulatedCamera camera;
  TempDir dir{"onvif-e2e-XXXXXX"};
  pid_t service_pid = 0;
  const std::string user = "operator";
  std::string password;
  // Users of the file besides user, in sections of their levels.
  std::string more_users;
  std::string users_path;
};

const Situation situations[] = {
    {"motorized", CameraBackend::motorized, 1},
    {"optics", CameraBackend::optics_library, 2},
    {"ptz", CameraBackend::ptz, 3},
};

class OnvifClientCalls : public OnvifEndToEnd, public ::testing::WithParamInterface<Situation> {};

// The npm client's own calls, each checked against the simulator.
TEST_P(OnvifClientCalls, MoveTheFocusOfEachKindOfLens) {
  ASSERT_NO_FATAL_FAILURE(set_up(GetParam()));
  ASSERT_NO_FATAL_FAILURE(start_service(GetParam().cameras));
  EXPECT_TRUE(run_node("client.test.js"));
  EXPECT_TRUE(service_runs());
}

INSTANTIATE_TEST_SUITE_P(Backends, OnvifClientCalls, ::testing::ValuesIn(situations),
                         named_rows::by_name);

// The demo's client script on the PTZ camera, which offers every kind of
// move and autofocus: each step it prints, the lens where the simulator
// says, and a usage error.
TEST_F(OnvifEndToEnd, DemoClientMovesTheLens) {
  ASSERT_NO_FATAL_FAILURE(set_up(situations[2]));
  ASSERT_NO_FATAL_FAILURE(start_service(1));
  const ToolRun run =
      run_move_focus({"--host", g_getenv("ONVIF_HOST"), "--port", g_getenv("ONVIF_PORT"), "--user",
                      user, "--password", password});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  for (const char *line : {
           "    got: absolute 0 to 1000, relative -1000 to 1000, continuous -100 to 100\n",
           "  asked: Move VideoSource_1 absolute to 800\n",
           "    got: IDLE, position 800\n",
           "  asked: Move VideoSource_1 relative by -300\n",
           "    got: IDLE, position 500\n",
           "  asked: Move VideoSource_1 continuous at speed -50\n",
           "  asked: Stop VideoSource_1\n",
           "    got: AutoFocusModes AUTO, MANUAL\n",
           "    got: AutoFocusMode AUTO\n",
           "    got: AutoFocusMode MANUAL\n",
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << "no line " << line << " in\n" << run.out;
  }
  EXPECT_EQ(run.out.find(password), std::string::npos) << "the password is printed";
  EXPECT_EQ(count_simulator_calls(camera.bus, coordinator_bus_name, "Move"), 4u)
      << "absolute, relative, continuous and the stop";

  const ToolRun usage = run_move_focus({"--port", "http"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_NE(usage.err.find("usage: node move-focus.js"), std::string::npos) << usage.err;
  EXPECT_TRUE(service_runs());
}

// ONVIF's device test cases for what is served (device-test-cases.test.js,
// one Node test named after each case) on the PTZ camera's three sources:
// every move kind and autofocus, absolute moves only, no imaging.
TEST_F(OnvifEndToEnd, DeviceTestCasesOnThePtzCamera) {
  ASSERT_NO_FATAL_FAILURE(set_up(situations[2]));
  ASSERT_NO_FATAL_FAILURE(start_service(situations[2].cameras));
  EXPECT_TRUE(run_node("device-test-cases.test.js"));
  EXPECT_TRUE(service_runs());
}

// The security and input rules as raw HTTP from Node sees them; one camera
// is enough, the rules come before any library call.
TEST_F(OnvifEndToEnd, SecurityAndInputRules) {
  ASSERT_NO_FATAL_FAILURE(set_up(situations[0]));
  ASSERT_NO_FATAL_FAILURE(start_service(1));
  EXPECT_TRUE(run_node("security.test.js"));
  EXPECT_TRUE(service_runs());
}

// Core's default access policy: every served operation at every level
// (access-policy.test.js), on the PTZ camera, whose Coordinator sees the
// Move, Stop and SetImagingSettings that are let through. Each refusal of
// an authenticated user is logged with the user, the operation and its
// class.
TEST_F(OnvifEndToEnd, AccessPolicyOfEveryOperationAtEveryLevel) {
  ASSERT_NO_FATAL_FAILURE(set_up(situations[2]));
  const std::string operator_login = "level-operator:" + random_password();
  const std::string viewer_login = "level-user:" + random_password();
  more_users = "[Operator]\n" + operator_login + "\n[User]\n" + viewer_login + "\n";
  ASSERT_NO_FATAL_FAILURE(start_service(1));
  EXPECT_TRUE(run_node("access-policy.test.js",
                       {{"ONVIF_OPERATOR", operator_login}, {"ONVIF_VIEWER", viewer_login}}));
  EXPECT_TRUE(service_runs());
  const std::string log = camera.bus.peer_log(service_pid);
  for (const char *line : {"access refused for user \"level-user\" (User): Move is ACTUATE",
                           "access refused for user \"level-operator\" (Operator): GetUsers is "
                           "READ_SYSTEM_SECRET"}) {
    EXPECT_NE(log.find(line), std::string::npos) << "no line " << line << " in\n" << log;
  }
}

// The bus daemon stopped and started again under the running service: the
// calls in between answer ter:Action, the next ones succeed.
TEST_F(OnvifEndToEnd, BusRestartWhileServing) {
  ASSERT_NO_FATAL_FAILURE(set_up(situations[0]));
  ASSERT_NO_FATAL_FAILURE(start_service(1));
  ASSERT_TRUE(run_node("bus-restart.test.js", {{"BUS_PHASE", "before"}}));
  ASSERT_TRUE(camera.bus.stop());
  ASSERT_TRUE(service_runs());
  EXPECT_TRUE(run_node("bus-restart.test.js", {{"BUS_PHASE", "outage"}}));
  ASSERT_TRUE(service_runs());
  ASSERT_TRUE(camera.bus.restart());
  // optics-sim left with the old bus; a new one joins the new camera.bus.
  ASSERT_NO_FATAL_FAILURE(start_optics_sim());
  EXPECT_TRUE(run_node("bus-restart.test.js", {{"BUS_PHASE", "after"}}));
  EXPECT_TRUE(service_runs());
}

}  // namespace
