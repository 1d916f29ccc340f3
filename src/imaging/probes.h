// What decides which backend serves a call: two device-wide questions, each
// answered once per process, and the PTZ camera count, read on every call.
#pragma once

#include <gio/gio.h>

// Is the Optics service known to the system bus (running or activatable)?
// Probed at the first call, also when the probe fails; never refreshed.
gboolean optics_service_available();

// Does "root.Properties.PTZ.PTZ" say exactly "yes"? Read at the first call
// only.
gboolean is_ptz_device();

// Does the listing method of the bus daemon list "com.orva.Optics"?
gboolean bus_name_listed(GDBusProxy *proxy, const gchar *method);

// Does "root.PTZ.NbrOfCameras" hold a clean decimal count not smaller than
// camera? Read anew on every call.
gboolean ptz_camera_configured(gint camera);
