#include "situation.h"

#include <optics-standin.h>
#include <wsdutil-standin.h>

#include <cstdio>

namespace {

constexpr gint optics_channel = 0;  // camera 1

bool failed(const testing::AssertionResult &result) {
  if (result) {
    return false;
  }
  std::fprintf(stderr, "situation: %s\n", result.message());
  return true;
}

bool start_motorized(PrivateBus &bus) {
  // Running, not activatable: the probe needs both listing calls.
  return !failed(bus.start_peer({WSFOCUS_OPTICS_SIM, "--speed=0"}, optics_bus_name));
}

bool start_optics() {
  // Words 1 and 3: focus control on the channel.
  const OpticsCapabilities focus = {{0, 1, 0, 1, 0, 0}};
  return optics_standin_set_capabilities(optics_channel, &focus) &&
         optics_standin_set_speed(optics_channel, 0.0);
}

bool start_ptz(PrivateBus &bus) {
  if (!wsd_util_standin_set_parameter("root.Properties.PTZ.PTZ", "yes") ||
      !wsd_util_standin_set_parameter("root.PTZ.NbrOfCameras", "1")) {
    return false;
  }
  return !failed(bus.start_peer({WSFOCUS_PTZ_SIM, "--camera=1:speed=0"}, ptz_bus_name));
}

}  // namespace

bool parse_situation_option(const std::string &option, SituationOptions *options) {
  if (option == "--bus=held" || option == "--bus=unheld") {
    options->hold_bus = option == "--bus=held";
    return true;
  }
  for (Backend candidate : {Backend::motorized, Backend::optics, Backend::ptz}) {
    if (option == std::string("--backend=") + backend_name(candidate)) {
      options->backend = candidate;
      options->backend_given = true;
      return true;
    }
  }
  return false;
}

const char *backend_name(Backend backend) {
  switch (backend) {
    case Backend::motorized:
      return "motorized";
    case Backend::optics:
      return "optics";
    case Backend::ptz:
      return "ptz";
  }
  return "?";
}

Situation::~Situation() {
  stop();
}

bool Situation::start(Backend backend, bool hold_bus) {
  if (failed(bus_.start())) {
    return false;
  }
  bool started = false;
  switch (backend) {
    case Backend::motorized:
      started = start_motorized(bus_);
      break;
    case Backend::optics:
      started = start_optics();
      break;
    case Backend::ptz:
      started = start_ptz(bus_);
      break;
  }
  if (!started) {
    std::fprintf(stderr, "situation: the %s backend could not be set up\n", backend_name(backend));
    return false;
  }
  bus_.record_calls(false);
  if (hold_bus) {
    held_ = shared_system_bus();
  }
  return true;
}

void Situation::stop() {
  // Let go first: a connection whose bus goes away would raise SIGTERM here.
  g_clear_object(&held_);
  bus_.shutdown();
}

void Situation::start_counting() {
  bus_.clear_monitored_calls();
  bus_.record_calls(true);
}

std::vector<std::string> Situation::stop_counting() {
  g_usleep(20 * 1000);
  std::vector<std::string> members;
  for (const BusCall &call : bus_.monitored_calls()) {
    members.push_back(call.member);
  }
  bus_.record_calls(false);
  return members;
}

GDBusConnection *shared_system_bus() {
  g_autoptr(GError) error = nullptr;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr) {
    g_error("no system bus: %s", error->message);
  }
  return connection;
}

GVariant *ptz_move_parameters(gint32 value, gint32 mode) {
  GVariantBuilder parameters;
  g_variant_builder_init(&parameters, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&parameters, "s", "Onvif");
  for (int integer = 1; integer <= 29; ++integer) {
    g_variant_builder_add(&parameters, "i", integer == 18 ? value : integer == 21 ? mode : 0);
  }
  return g_variant_builder_end(&parameters);
}
