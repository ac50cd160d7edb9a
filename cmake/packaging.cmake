# Install rules and the Debian package (cpack -G DEB in a build directory).
#
# Layout: the launcher and its business modules live together in
# /usr/lib/live-receiver, because the launcher loads receiver.so and utils.so
# from beside its real executable (/proc/self/exe, which resolves the
# /usr/bin link).
#
# Two packages from one cpack run (DEB components): live-receiver (the
# component "receiver", everything without a COMPONENT of its own) and
# live-relay (the component "relay": the relay in /usr/lib/live-relay with
# the viewer page it serves from beside itself, its system unit, its
# configuration file and the proxy and coturn examples).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME receiver)

# Debian packaging: Linux only.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(LIVE_PKG_DIR lib/live-receiver)
set(LIVE_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(LIVE_PKG_STAGE ${CMAKE_BINARY_DIR}/package-stage)

# Directories the install creates are world-readable whatever the umask of
# the person packaging; lintian rejects anything else.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(LIVE_FILE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(LIVE_PROGRAM_MODE ${LIVE_FILE_MODE} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# Programs and modules. Only these targets are installed: test programs,
# test modules, benchmarks and fuzz targets have no install rule.
install(TARGETS live-receiver RUNTIME DESTINATION ${LIVE_PKG_DIR} PERMISSIONS ${LIVE_PROGRAM_MODE})
# dlopen needs no execute bit, and Debian ships shared objects 0644.
install(TARGETS receiver utils LIBRARY DESTINATION ${LIVE_PKG_DIR} PERMISSIONS ${LIVE_FILE_MODE})

# /usr/bin entries are relative links, made here and installed as links
# (install(FILES) keeps a symlink a symlink).
file(MAKE_DIRECTORY ${LIVE_PKG_STAGE}/bin)
file(CREATE_LINK ../${LIVE_PKG_DIR}/live-receiver ${LIVE_PKG_STAGE}/bin/live-receiver SYMBOLIC)
install(FILES ${LIVE_PKG_STAGE}/bin/live-receiver DESTINATION bin)

# Desktop integration.
install(FILES ${LIVE_DATA_DIR}/live-receiver.desktop DESTINATION share/applications PERMISSIONS ${LIVE_FILE_MODE})
install(FILES ${LIVE_DATA_DIR}/live-receiver.metainfo.xml DESTINATION share/metainfo PERMISSIONS ${LIVE_FILE_MODE})
install(FILES ${LIVE_DATA_DIR}/icons/live-receiver.svg
  DESTINATION share/icons/hicolor/scalable/apps PERMISSIONS ${LIVE_FILE_MODE})
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${LIVE_DATA_DIR}/icons/hicolor/${size}x${size}/live-receiver.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps PERMISSIONS ${LIVE_FILE_MODE})
endforeach()
# A template only: the program copies it into ~/.config/autostart when the
# user turns starting at login on (platform/autostart_linux.cpp), so it must
# not sit in /etc/xdg/autostart where every user would get it.
install(FILES ${LIVE_DATA_DIR}/live-receiver-autostart.desktop DESTINATION share/live-receiver PERMISSIONS ${LIVE_FILE_MODE})
install(FILES ${LIVE_DATA_DIR}/live-receiver.service DESTINATION lib/systemd/user PERMISSIONS ${LIVE_FILE_MODE})

# Documents: copyright as it is; changelog and manual pages compressed the
# way Debian wants them (gzip -9, no name or time stamp in the header, so
# the package is reproducible).
set(LIVE_PKG_DOC share/doc/live-receiver)
install(FILES ${LIVE_DATA_DIR}/copyright DESTINATION ${LIVE_PKG_DOC} PERMISSIONS ${LIVE_FILE_MODE})
# lintian takes rd.html for documentation; it is the page live-relay serves
# from beside itself.
install(FILES ${LIVE_DATA_DIR}/lintian-overrides DESTINATION share/lintian/overrides
  RENAME live-receiver PERMISSIONS ${LIVE_FILE_MODE})
set(LIVE_COMPRESSED)
function(live_gzip source staged)
  add_custom_command(
    OUTPUT ${LIVE_PKG_STAGE}/${staged}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${LIVE_PKG_STAGE}/${staged}
    COMMAND gzip -9nf ${LIVE_PKG_STAGE}/${staged}
    DEPENDS ${source}
    COMMENT "Compressing ${staged}"
    VERBATIM)
  set(LIVE_COMPRESSED ${LIVE_COMPRESSED} ${LIVE_PKG_STAGE}/${staged}.gz PARENT_SCOPE)
endfunction()
live_gzip(${LIVE_DATA_DIR}/changelog changelog)
live_gzip(${LIVE_DATA_DIR}/man/live-receiver.1 live-receiver.1)
live_gzip(${LIVE_DATA_DIR}/relay/live-relay.1 live-relay.1)
add_custom_target(live_package_docs ALL DEPENDS ${LIVE_COMPRESSED})
# Building the program builds everything its package holds.
add_dependencies(live-receiver live_package_docs)
install(FILES ${LIVE_PKG_STAGE}/changelog.gz DESTINATION ${LIVE_PKG_DOC} PERMISSIONS ${LIVE_FILE_MODE})
install(FILES ${LIVE_PKG_STAGE}/live-receiver.1.gz DESTINATION share/man/man1 PERMISSIONS ${LIVE_FILE_MODE})

# ---- the relay's package
set(LIVE_RELAY_PKG_DIR lib/live-relay)
set(LIVE_RELAY_DATA_DIR ${LIVE_DATA_DIR}/relay)
install(TARGETS live-relay RUNTIME DESTINATION ${LIVE_RELAY_PKG_DIR} PERMISSIONS ${LIVE_PROGRAM_MODE} COMPONENT relay)
install(FILES ${PROJECT_SOURCE_DIR}/tools/relay/rd.html DESTINATION ${LIVE_RELAY_PKG_DIR}
  PERMISSIONS ${LIVE_FILE_MODE} COMPONENT relay)
file(CREATE_LINK ../${LIVE_RELAY_PKG_DIR}/live-relay ${LIVE_PKG_STAGE}/bin/live-relay SYMBOLIC)
install(FILES ${LIVE_PKG_STAGE}/bin/live-relay DESTINATION bin COMPONENT relay)
install(FILES ${LIVE_PKG_STAGE}/live-relay.1.gz DESTINATION share/man/man1 PERMISSIONS ${LIVE_FILE_MODE} COMPONENT relay)
install(FILES ${LIVE_RELAY_DATA_DIR}/live-relay.service DESTINATION lib/systemd/system
  PERMISSIONS ${LIVE_FILE_MODE} COMPONENT relay)
# The configuration file is a conffile (below): an edited one survives
# upgrades. It names no secret; the TURN secret and TLS key live in files
# of their own that the administrator makes.
install(FILES ${LIVE_RELAY_DATA_DIR}/relay.conf DESTINATION /etc/live-relay PERMISSIONS ${LIVE_FILE_MODE}
  COMPONENT relay)
set(LIVE_RELAY_DOC share/doc/live-relay)
install(FILES ${LIVE_DATA_DIR}/copyright DESTINATION ${LIVE_RELAY_DOC} PERMISSIONS ${LIVE_FILE_MODE} COMPONENT relay)
install(FILES ${LIVE_PKG_STAGE}/changelog.gz DESTINATION ${LIVE_RELAY_DOC} PERMISSIONS ${LIVE_FILE_MODE}
  COMPONENT relay)
install(FILES ${LIVE_RELAY_DATA_DIR}/nginx-live-relay.conf ${LIVE_RELAY_DATA_DIR}/Caddyfile
  ${LIVE_RELAY_DATA_DIR}/turnserver.conf DESTINATION ${LIVE_RELAY_DOC}/examples PERMISSIONS ${LIVE_FILE_MODE}
  COMPONENT relay)
install(FILES ${LIVE_RELAY_DATA_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME live-relay
  PERMISSIONS ${LIVE_FILE_MODE} COMPONENT relay)
file(WRITE ${LIVE_PKG_STAGE}/relay-control/conffiles "/etc/live-relay/relay.conf\n")

# The package.
set(LIVE_PACKAGE_MAINTAINER "The live-receiver developers <maintainers@users.noreply.c-seed-3b8d40c0.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(LIVE_PACKAGE_HOMEPAGE "" CACHE STRING
  "Homepage field of the Debian package; empty: the service's HTTPS host (LIVE_VIEWER_HOST) in a release build, none otherwise")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME live-receiver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${LIVE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_VENDOR "The live-receiver developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LIVE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A development build points at a relay on this machine, which is no
# homepage; a release build's viewer host is the service's public site.
if(LIVE_PACKAGE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LIVE_PACKAGE_HOMEPAGE})
elseif(LIVE_VIEWER_HOST MATCHES "^https://")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${LIVE_VIEWER_HOST})
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop receiver for live-streaming alerts")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The desktop end of a live-streaming alert service. In anchor mode it shows
each alert in a bubble, plays an alarm tone, speaks the message and opens the
remote view of the machine that raised it. In detector mode it shares this
machine's screen with the viewers a relay grants, over WebRTC.

The relay with its viewer page is the package live-relay.")

# Libraries the executables link come from dpkg-shlibdeps. What is loaded
# only at run time is named here:
#  - GStreamer elements of the WebRTC session (webrtc/): webrtcbin, dtls,
#    srtp, sctp and h264parse (plugins-bad); nicesrc/nicesink under webrtcbin
#    (gstreamer1.0-nice); rtpbin, rtph264pay, rtpvp8pay and vp8enc
#    (plugins-good); appsrc (plugins-base);
#  - Qt's platform plugins (xcb, offscreen), which Debian ships in libqt6gui6;
#  - xdg-open, which opens remote views in the browser;
#  - on Wayland desktops: Qt's wayland platform plugin, the desktop portal
#    and PipeWire (libpipewire comes from dpkg-shlibdeps) for screen capture.
#  - the alarm tone through Qt Multimedia (libqt6multimedia6) and speech
#    through libespeak-ng1 in the process, both on the desktop's sound server;
#  - a CJK font: every text the program shows is Chinese.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, libqt6gui6, xdg-utils, libqt6multimedia6, libespeak-ng1, fonts-noto-cjk | fonts-wqy-microhei")
# The program runs without these: a sound server for the alarm and speech
# (silent without one, and it says so in its log), and on Wayland desktops
# the pieces listed above.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "pulseaudio | pipewire-pulse, qt6-wayland, xdg-desktop-portal, pipewire")

# CPack gives the package postinst/postrm scripts that run ldconfig whenever
# a shared object sits below /usr/lib, private directories included; the
# modules here are dlopen()ed by path, so the call is needless but harmless
# (lintian: maintscript-calls-ldconfig, a warning).

# ---- two packages
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL receiver relay)
set(CPACK_DEBIAN_RECEIVER_PACKAGE_NAME live-receiver)
set(CPACK_DEBIAN_RELAY_PACKAGE_NAME live-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
# CPack would put the one summary above both packages' descriptions: each
# description starts with its own synopsis line instead.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
set(CPACK_DEBIAN_RELAY_DESCRIPTION "relay for live-receiver: alerts, remote sessions and their viewer page
The relay of a live-streaming alert service: it carries alerts from
detectors to anchors, grants remote-view sessions and carries their WebRTC
signalling, serves the viewer page, and mints TURN credentials per session
for a coturn server (use-auth-secret). It serves HTTPS itself or sits on
loopback behind Caddy or nginx (examples in /usr/share/doc/live-relay).
A hardened systemd unit runs it as a dynamic user.")
# The libraries it links (OpenSSL, SQLite, spdlog, ...) from
# dpkg-shlibdeps; nothing is loaded at run time besides them. libssl3 is
# named as well: TLS and the TURN credentials are what it is deployed for.
set(CPACK_DEBIAN_RELAY_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "libssl3")
set(CPACK_DEBIAN_RELAY_PACKAGE_RECOMMENDS "coturn")
set(CPACK_DEBIAN_RELAY_PACKAGE_SUGGESTS "caddy | nginx")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${LIVE_PKG_STAGE}/relay-control/conffiles)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
