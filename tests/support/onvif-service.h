// SPDX-License-Identifier: Apache-2.0
// What the tests that run wsfocus-onvif on loopback share: the folder of
// ONVIF's WSDL and schema files, fresh passwords for the users file, and
// the ready line of a service started on the private bus.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "private-bus.h"

// ONVIF's WSDL and schema files may not be copied into the repository:
// they are read from where WSFOCUS_ONVIF_SPECS says (scripts/test sets it
// to the folder it found or fetched, or to nothing), else from the folder
// beside the checkout; "" when there are none.
std::string onvif_specs_dir();

// Letters and digits only: the npm client hashes a password as given.
std::string random_password(int length = 24);

// Waits until the wsfocus-onvif peer pid has printed its ready line
// ("wsfocus-onvif: listening on …"), then *line is that line without its
// line break. A failure, with the service's log, if it ends first or
// prints none within the bus's default timeout.
testing::AssertionResult wait_for_ready_line(PrivateBus &bus, pid_t pid, std::string *line);
