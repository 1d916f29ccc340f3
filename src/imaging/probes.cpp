#include "probes.h"

#include <wsdutil.h>

#include <cerrno>
#include <cstdlib>

#include "common/bus-proxy.h"
#include "common/messages.h"

namespace {

constexpr gchar optics_service_name[] = "com.orva.Optics";
constexpr gint bus_listing_timeout_ms = 5000;

// Each cache: a one-time guard (0 until probed, then 1) and the result,
// written before the guard is released.
gsize is_ptz_device_guard;
gboolean is_ptz_device_result;
gsize optics_service_guard;
gboolean optics_service_result;

gboolean probe_optics_service() {
  g_autoptr(GError) error = nullptr;
  g_auto(BusProxyScope) scope = {};
  GDBusProxy *proxy = bus_proxy_scope_open(&scope, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", &error);
  if (proxy == nullptr) {
    bus_log_error(error);
    return FALSE;
  }
  // Activatable first: a service the bus starts on demand need not be
  // running yet.
  if (bus_name_listed(proxy, "org.freedesktop.DBus.ListActivatableNames")) {
    return TRUE;
  }
  return bus_name_listed(proxy, "org.freedesktop.DBus.ListNames");
}

}  // namespace

gboolean optics_service_available() {
  if (g_once_init_enter(&optics_service_guard)) {
    optics_service_result = probe_optics_service();
    g_once_init_leave(&optics_service_guard, 1);
  }
  return optics_service_result;
}

gboolean is_ptz_device() {
  if (g_once_init_enter(&is_ptz_device_guard)) {
    g_autofree gchar *value = wsd_util_get_parameter("root.Properties.PTZ.PTZ");
    if (g_strcmp0(value, "yes") == 0) {
      is_ptz_device_result = TRUE;
    }
    g_once_init_leave(&is_ptz_device_guard, 1);
  }
  return is_ptz_device_result;
}

gboolean bus_name_listed(GDBusProxy *proxy, const gchar *method) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_proxy_call_sync(proxy, method, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                     bus_listing_timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    bus_log_error(error);
    return FALSE;
  }
  // Unpacked with a mismatched format, the reply would give no iterator.
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
    g_set_error(&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "%s replied with type '%s', expected '(as)'", method,
                g_variant_get_type_string(reply));
    bus_log_error(error);
    return FALSE;
  }
  g_autoptr(GVariant) names = g_variant_get_child_value(reply, 0);
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(names, "as", &iter);
  gchar *name = nullptr;
  while (g_variant_iter_loop(iter, "s", &name)) {
    if (g_strcmp0(name, optics_service_name) == 0) {
      // Leaving the loop early leaves the current name to us.
      g_free(name);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean ptz_camera_configured(gint camera) {
  g_autofree gchar *value = wsd_util_get_parameter("root.PTZ.NbrOfCameras");
  if (value == nullptr) {
    return FALSE;
  }
  errno = 0;
  gchar *end = nullptr;
  const glong count = std::strtol(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0') {
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "%sConversion error parsing root.PTZ.NbrOfCameras parameter", log_prefix);
    return FALSE;
  }
  return count >= static_cast<glong>(camera) ? TRUE : FALSE;
}
