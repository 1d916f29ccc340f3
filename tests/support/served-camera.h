// SPDX-License-Identifier: Apache-2.0
// A simulated camera served by the real wsfocus-onvif on loopback, as the
// end-to-end and the focus page's tests use it: each lens kind set up as
// scripts/demo sets it up, the service started on a free port, its address
// read from its ready line (onvif-service.h).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "onvif-service.h"
#include "simulated-camera.h"

// The lens of each kind as the service's tests serve it: the motorized and
// the optics-library lens move at 0.5 units a second (slow enough that a
// Stop arrives during a move, fast enough that a test waits a second or two
// for the lens to arrive); the PTZ device has two cameras, the second
// offering absolute moves only.
testing::AssertionResult set_up_served_lens(PrivateBus &bus, CameraBackend backend);
// optics-sim as set_up_served_lens starts it (also after a bus restart).
testing::AssertionResult start_served_optics_sim(PrivateBus &bus);

// Where a started service listens.
struct ServiceAddress {
  std::string host;
  std::string port;
};

// Starts service_argv (the program and its options; --listen 127.0.0.1
// --port 0 are added) on bus and waits for its ready line; *pid and
// *address are set once it is ready.
testing::AssertionResult start_onvif_service(PrivateBus &bus, std::vector<std::string> service_argv,
                                             pid_t *pid, ServiceAddress *address);
// Whether the service still runs (else its wait status and log).
testing::AssertionResult onvif_service_runs(PrivateBus &bus, pid_t pid);
// SIGTERM, which ends the service cleanly with status 0 (under the
// sanitizers, also without a leak report); else its wait status and log.
testing::AssertionResult stop_onvif_service(PrivateBus &bus, pid_t pid);

// Puts the build's -ctl tools of the stand-ins on PATH, for the Node side
// to read the stand-ins' state and call logs with.
void put_standin_tools_on_path();
