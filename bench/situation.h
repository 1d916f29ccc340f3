// One device situation for a benchmark process: the stand-ins' state in a
// temporary directory, a private system bus, the simulator the backend talks
// to, and whether the host holds a reference to the shared system-bus
// connection, as a web service that uses GDBus itself does.
//
// The library probes the bus and the PTZ parameter once per process, so a
// process measures one situation only, set up before anything of the library
// runs. Everything started here is stopped, and the directories removed, when
// the Situation is destroyed.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "private-bus.h"
#include "standin-env.h"

enum class Backend { motorized, optics, ptz };

// Names as on the command line: "motorized", "optics", "ptz".
const char *backend_name(Backend backend);

// The options every benchmark program takes: --backend=NAME and
// --bus=held|unheld (held unless told otherwise).
struct SituationOptions {
  Backend backend = Backend::optics;
  bool backend_given = false;
  bool hold_bus = true;
};

// Takes one of the options above into *options; false for any other.
bool parse_situation_option(const std::string &option, SituationOptions *options);

// What the Optics simulator and the PTZ Coordinator answer on.
inline constexpr char optics_bus_name[] = "com.orva.Optics";
inline constexpr char optics_object_path[] = "/com/orva/Optics/Focus";
inline constexpr char optics_motorized_interface[] = "com.orva.Optics.Motorized";
inline constexpr char ptz_bus_name[] = "com.orva.PTZ.Coordinator";
inline constexpr char ptz_object_path[] = "/com/orva/PTZ/Coordinator/1";

class Situation {
 public:
  Situation() = default;
  ~Situation();
  Situation(const Situation &) = delete;
  Situation &operator=(const Situation &) = delete;

  // Sets the stand-ins, the bus and the backend's simulator up, and takes the
  // host's reference to the system bus when hold_bus is true. Moves of every
  // simulated lens are instant. Prints the reason and returns false if
  // anything could not be had.
  bool start(Backend backend, bool hold_bus);
  // What destruction does; may be called earlier.
  void stop();

  bool holds_bus() const {
    return held_ != nullptr;
  }

  // Counting the method calls the bus daemon sees: start_counting() forgets
  // what was seen and records from now on; stop_counting() returns the
  // members seen since, oldest first, and stops recording. It waits a little
  // first, so that what a connection still had queued (RemoveMatch after a
  // call) has arrived. Not recording is the state after start().
  void start_counting();
  std::vector<std::string> stop_counting();

 private:
  StandinEnvironment standins_;  // first: before anything calls a stand-in
  PrivateBus bus_;
  GDBusConnection *held_ = nullptr;
};

// The shared system-bus connection, for a bare call beside the library's
// (held or not, the caller owns one reference). Aborts if there is no bus.
GDBusConnection *shared_system_bus();

// The Coordinator's Move parameters as the PTZ backend builds them: "Onvif"
// and 29 integers, all 0 but the focus value (18) and the focus mode (21).
GVariant *ptz_move_parameters(gint32 value, gint32 mode);
