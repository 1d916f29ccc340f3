# libwsfocus for a camera's firmware: the library alone, and on request the
# ONVIF service (PACKAGECONFIG "onvif") and focusctl ("focusctl"), each its
# own package. Copy this file into your layer (docs/building.md); the
# options below are checked against the project by its recipes test.
SUMMARY = "Focus operations of a camera's imaging web service"
DESCRIPTION = "A shared library with a C interface that a camera's ONVIF \
Imaging web service loads to move and read the focus of its lens."
HOMEPAGE = "https://git.example.com/camera/libwsfocus"
LICENSE = "Apache-2.0"
LIC_FILES_CHKSUM = "file://LICENSE;md5=3b83ef96387f14655fc854ddc3c6bd57"

SRC_URI = "git://git.example.com/camera/libwsfocus.git;protocol=https;branch=main"
# Pin the release your firmware was tested with.
SRCREV = "${AUTOREV}"
PV = "1.0.0+git${SRCPV}"
S = "${WORKDIR}/git"

# The platform's own liboptics.so.0, libstatuscache.so.0 and libwsdutil.so.0
# with their headers: name your platform's recipes that provide them.
WSFOCUS_PLATFORM_DEPENDS ?= "liboptics libstatuscache libwsdutil"
DEPENDS = "glib-2.0 ${WSFOCUS_PLATFORM_DEPENDS}"

inherit cmake pkgconfig ${@bb.utils.contains('PACKAGECONFIG', 'onvif', 'systemd', '', d)}

EXTRA_OECMAKE = " \
    -DWSFOCUS_PLATFORM=installed \
    -DWSFOCUS_INSTALL_STANDINS=OFF \
    -DWSFOCUS_BUILD_SIMULATORS=OFF \
    -DBUILD_TESTING=OFF \
    -DWSFOCUS_BUILD_BENCHMARKS=OFF \
    -DWSFOCUS_BUILD_DOCS=OFF \
"

PACKAGECONFIG ??= ""
PACKAGECONFIG[onvif] = "-DWSFOCUS_BUILD_SERVICE=ON -DWSFOCUS_SYSTEMD_UNIT_DIR=${systemd_system_unitdir},-DWSFOCUS_BUILD_SERVICE=OFF,libmicrohttpd libxml2"
PACKAGECONFIG[focusctl] = "-DWSFOCUS_BUILD_TOOLS=ON,-DWSFOCUS_BUILD_TOOLS=OFF"

PACKAGES =+ "${PN}-onvif ${PN}-focusctl"
FILES:${PN}-onvif = "${bindir}/wsfocus-onvif ${systemd_system_unitdir}/wsfocus-onvif.service"
FILES:${PN}-focusctl = "${bindir}/focusctl"
# The unit starts nothing until /etc/wsfocus/onvif-users (or its copy in
# /var/lib/wsfocus) exists.
SYSTEMD_PACKAGES = "${PN}-onvif"
SYSTEMD_SERVICE:${PN}-onvif = "wsfocus-onvif.service"
# No package provides the platform's libraries: the image's platform does.
INSANE_SKIP:${PN} += "file-rdeps"
