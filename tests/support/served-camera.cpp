// SPDX-License-Identifier: Apache-2.0
#include "served-camera.h"

#include <glib.h>
#include <sys/wait.h>

namespace {

constexpr char ready_prefix[] = "wsfocus-onvif: listening on http://";

}  // namespace

testing::AssertionResult start_served_optics_sim(PrivateBus &bus) {
  return start_optics_service(bus, {"--speed", "0.5"});
}

testing::AssertionResult set_up_served_lens(PrivateBus &bus, CameraBackend backend) {
  switch (backend) {
    case CameraBackend::motorized:
      return start_served_optics_sim(bus);
    case CameraBackend::optics_library:
      return give_channel_focus(0, 0.5);
    case CameraBackend::ptz: {
      testing::AssertionResult device = make_ptz_device("2");
      if (!device) {
        return device;
      }
      return start_coordinator(
          bus, {"--cameras", "2", "--camera", "1:speed=500", "--camera", "2:caps=0x800,speed=0"});
    }
    case CameraBackend::none:
      break;
  }
  return testing::AssertionFailure() << "no served camera without a lens";
}

std::string random_password() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  for (int i = 0; i < 24; i++) {
    password += alphabet[g_random_int_range(0, sizeof alphabet - 1)];
  }
  return password;
}

testing::AssertionResult start_onvif_service(PrivateBus &bus, std::vector<std::string> service_argv,
                                             pid_t *pid, ServiceAddress *address) {
  service_argv.insert(service_argv.end(), {"--listen", "127.0.0.1", "--port", "0"});
  pid_t started = 0;
  if (testing::AssertionResult peer = bus.start_peer(service_argv, "", &started); !peer) {
    return peer;
  }
  *pid = started;
  const gint64 deadline = g_get_monotonic_time() + PrivateBus::kDefaultTimeoutMs * 1000;
  std::string log;
  while (g_get_monotonic_time() < deadline) {
    log = bus.peer_log(started);
    const auto at = log.find(ready_prefix);
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      const std::string rest = log.substr(at + sizeof ready_prefix - 1);
      const auto colon = rest.find(':');
      const auto slash = rest.find('/');
      if (colon == std::string::npos || slash == std::string::npos || slash < colon) {
        return testing::AssertionFailure() << "a ready line without host:port:\n" << log;
      }
      address->host = rest.substr(0, colon);
      address->port = rest.substr(colon + 1, slash - colon - 1);
      return testing::AssertionSuccess();
    }
    if (bus.wait_peer(started, 50).has_value()) {
      return testing::AssertionFailure() << "wsfocus-onvif ended before it was ready:\n" << log;
    }
  }
  return testing::AssertionFailure() << "no ready line from wsfocus-onvif:\n" << log;
}

testing::AssertionResult onvif_service_runs(PrivateBus &bus, pid_t pid) {
  if (const auto status = bus.wait_peer(pid, 0)) {
    return testing::AssertionFailure()
           << "wsfocus-onvif has ended, wait status " << *status << ":\n"
           << bus.peer_log(pid);
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult stop_onvif_service(PrivateBus &bus, pid_t pid) {
  const int status = bus.stop_peer(pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "wsfocus-onvif ended with wait status " << status << ":\n"
                                     << bus.peer_log(pid);
}

void put_standin_tools_on_path() {
  g_autofree gchar *path =
      g_strdup_printf("%s/platform/optics:%s/platform/statuscache:%s/platform/wsdutil:%s",
                      WSFOCUS_BINARY_DIR, WSFOCUS_BINARY_DIR, WSFOCUS_BINARY_DIR, g_getenv("PATH"));
  g_setenv("PATH", path, TRUE);
}
