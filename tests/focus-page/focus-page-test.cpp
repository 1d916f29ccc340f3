// SPDX-License-Identifier: Apache-2.0
// The focus page in a real browser: a simulated camera of each lens kind on
// a private system bus, the real service on loopback with an Administrator
// and a User-level account, and focus-page.test.js, which drives Debian's
// Chromium (headless, through puppeteer-core) at the page and checks what
// reached the simulator. This side sets the camera up, runs
// `node --test focus-page.test.js` and checks that the service ran
// throughout and ended cleanly.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "child-process.h"
#include "emulation.h"
#include "named-rows.h"
#include "served-camera.h"
#include "temp-dir.h"

namespace {

using named_rows::PrintTo;

// A lens kind, and how many video sources the service offers on it.
struct Situation {
  const char *name;  // the Node side's WSFOCUS_SITUATION
  CameraBackend backend;
  // The PTZ device's second camera offers absolute moves only, the optics
  // library's second channel no focus at all: the page's picker, controls
  // that change with the source, and a source without imaging.
  int cameras;
};

const Situation situations[] = {
    {"motorized", CameraBackend::motorized, 1},
    {"optics", CameraBackend::optics_library, 2},
    {"ptz", CameraBackend::ptz, 2},
};

// The browser Debian installs, or the one WSFOCUS_CHROMIUM names.
std::string find_chromium() {
  const gchar *set = g_getenv("WSFOCUS_CHROMIUM");
  if (set != nullptr && *set != '\0') {
    return set;
  }
  g_autofree gchar *found = g_find_program_in_path("chromium");
  return found != nullptr ? found : "";
}

class FocusPage : public ::testing::TestWithParam<Situation> {
 protected:
  void SetUp() override {
    if (running_emulated) {
      // The page and the browser are the same on every architecture, and the
      // browser is the host's; under the emulator the held moves' timing
      // would test qemu. The page's HTTP answers are tested there by
      // onvif-program-test.
      GTEST_SKIP() << "the focus page's browser tests run natively only";
    }
    chromium = find_chromium();
    ASSERT_FALSE(chromium.empty())
        << "no chromium on PATH (Debian's package chromium; scripts/test installs it) and no "
           "WSFOCUS_CHROMIUM";
    ASSERT_TRUE(
        g_file_test(WSFOCUS_FOCUS_PAGE_TEST_DIR "/node_modules/puppeteer-core", G_FILE_TEST_IS_DIR))
        << "puppeteer-core is missing: run \"npm ci\" in " WSFOCUS_FOCUS_PAGE_TEST_DIR
           " (scripts/test does)";
    ASSERT_TRUE(camera.start());
    put_standin_tools_on_path();
  }

  void TearDown() override {
    if (service_pid != 0) {
      EXPECT_TRUE(stop_onvif_service(camera.bus, service_pid));
    }
    camera.shutdown();
  }

  // The lens, and the service with two accounts of fresh passwords: one
  // that may move the lens, one that may only look.
  void serve(const Situation &situation) {
    ASSERT_TRUE(set_up_served_lens(camera.bus, situation.backend));
    const std::string admin_password = random_password();
    const std::string viewer_password = random_password();
    const std::string users =
        dir.write("users",
                  "# the focus page's test\n[Administrator]\nadmin:" + admin_password +
                      "\n[User]\nviewer:" + viewer_password + "\n",
                  0600);
    ASSERT_FALSE(users.empty());
    ServiceAddress address;
    ASSERT_TRUE(start_onvif_service(camera.bus,
                                    {WSFOCUS_ONVIF, "--cameras", std::to_string(situation.cameras),
                                     "--users", users, "--discovery", "off"},
                                    &service_pid, &address));
    g_mkdir_with_parents(WSFOCUS_SCREENSHOT_DIR, 0755);
    environment = {
        {"WSFOCUS_SITUATION", situation.name},
        {"FOCUS_PAGE_URL", "http://" + address.host + ":" + address.port + "/focus/"},
        {"FOCUS_ADMIN", "admin:" + admin_password},
        {"FOCUS_VIEWER", "viewer:" + viewer_password},
        {"WSFOCUS_CHROMIUM", chromium},
        {"WSFOCUS_SCREENSHOT_DIR", WSFOCUS_SCREENSHOT_DIR},
        // harness.js of the end-to-end tests reads the simulators back.
        {"ONVIF_HOST", address.host},
        {"ONVIF_PORT", address.port},
        {"ONVIF_USER", "admin"},
        {"ONVIF_PASSWORD", admin_password},
        {"WSFOCUS_ONVIF_CLIENT_DIR", WSFOCUS_SOURCE_DIR "/tools/onvif-client"},
        {"WSFOCUS_REPLY_VALIDATOR", WSFOCUS_SOURCE_DIR "/tests/onvif-e2e/validate-replies.py"},
    };
  }

  testing::AssertionResult run_node(const std::string &file) {
    const ToolRun run =
        run_program({"node", "--test", std::string(WSFOCUS_FOCUS_PAGE_TEST_DIR) + "/" + file},
                    {.environment = environment, .capture_output = false});
    if (run.exit_status != 0) {
      return testing::AssertionFailure()
             << "node --test " << file << " failed (exit status " << run.exit_status << ")";
    }
    return testing::AssertionSuccess();
  }

  testing::AssertionResult service_runs() {
    return onvif_service_runs(camera.bus, service_pid);
  }

  SimulatedCamera camera;
  TempDir dir{"focus-page-XXXXXX"};
  pid_t service_pid = 0;
  std::string chromium;
  std::vector<std::pair<std::string, std::string>> environment;
};

// Everything a person does on the page, on one lens kind: the controls
// offered and no others, each kind of move and the Stop as the lens gets
// them, a held move ended by release and by the page going away, the live
// position, autofocus, a User refused, a wrong password (one Node test
// each, in focus-page.test.js).
TEST_P(FocusPage, DrivesTheLens) {
  ASSERT_NO_FATAL_FAILURE(serve(GetParam()));
  EXPECT_TRUE(run_node("focus-page.test.js"));
  EXPECT_TRUE(service_runs());
}

INSTANTIATE_TEST_SUITE_P(Lenses, FocusPage, ::testing::ValuesIn(situations), named_rows::by_name);

}  // namespace
