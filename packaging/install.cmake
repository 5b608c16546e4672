# SPDX-License-Identifier: Apache-2.0
# Installation and the Debian package (cpack -G DEB).
#
#   bin/zodivev, bin/orvaldix, bin/panel-sim, bin/orvaldix-relay (native builds)
#   <libdir>/zodivev/orvaldix-relay-run: the relay's sinks, which
#     `orvaldix-relay run` execs (native builds)
#   <libdir>/zodivev/libzodivev.so, <libdir>/zodivev/ORVALDIX.so: the host's
#     library is private to the package (no SONAME, no ldconfig): zodivev and
#     orvaldix find it through their run path $ORIGIN/../<libdir>/zodivev,
#     the modules beside them ($ORIGIN)
#   lib/systemd/system/zodivev@.service, orvaldix-relay@.service, and
#     zodivev-metrics@.{service,timer} and orvaldix-relay-metrics@.{service,timer}
#     (the metrics for node-exporter's textfile collector; not enabled)
#   share/man/man1/{zodivev,orvaldix,panel-sim}.1.gz, man5/orvaldix-settings.5.gz
#   share/bash-completion/completions/zodivev (orvaldix, panel-sim: links)
#   share/lintian/overrides/zodivev
#   share/doc/zodivev/: copyright, changelog.Debian.gz, README.md, the sample
#     settings and command files
#   share/doc/zodivev/handoff/: the recipes handing events on (MQTT, webhook,
#     journal) with their shared handoff.sh and handoff.conf.sample
#
# A package for /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr
# -DCMAKE_INSTALL_LIBDIR=lib (packaging/test-package.sh does), so that the
# module is /usr/lib/zodivev/ORVALDIX.so as the unit and the documentation
# name it. Other prefixes get the unit and the instance sample rewritten to
# theirs.

# The run paths: relative, so that the tree works wherever it is unpacked.
set_target_properties(ORVALDIX PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(zodivev_program orvaldix PROPERTIES
                      INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}/zodivev")
# panel-sim links nothing of the package.
set_target_properties(panel-sim PROPERTIES INSTALL_RPATH "")
# Nor does the relay (Debian's SQLite, libmosquitto, libcurl, libcrypto).
if(TARGET orvaldix-relay)
  set_target_properties(orvaldix-relay orvaldix-relay-run PROPERTIES INSTALL_RPATH "")
endif()

set(ZODIVEV_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/zodivev")
set(ZODIVEV_MODULE_FILE "${CMAKE_INSTALL_FULL_LIBDIR}/zodivev/ORVALDIX.so")

# The unit and the instance sample name /usr/bin/zodivev and
# /usr/lib/zodivev/ORVALDIX.so; another prefix or library folder gets its own.
set(ZODIVEV_UNITS zodivev@.service zodivev-metrics@.service)
if(TARGET orvaldix-relay)
  list(APPEND ZODIVEV_UNITS orvaldix-relay@.service orvaldix-relay-metrics@.service
       orvaldix-relay-prune-log@.service)
endif()
foreach(file ${ZODIVEV_UNITS} zodivev.conf.sample)
  file(READ "${CMAKE_CURRENT_LIST_DIR}/${file}" text)
  string(REPLACE "/usr/bin/zodivev" "${CMAKE_INSTALL_FULL_BINDIR}/zodivev" text "${text}")
  string(REPLACE "/usr/bin/orvaldix-relay" "${CMAKE_INSTALL_FULL_BINDIR}/orvaldix-relay" text
                 "${text}")
  string(REPLACE "/usr/lib/zodivev/ORVALDIX.so" "${ZODIVEV_MODULE_FILE}" text "${text}")
  string(REPLACE "/usr/share/doc/zodivev" "${CMAKE_INSTALL_PREFIX}/${ZODIVEV_DOC_DIR}" text
                 "${text}")
  file(WRITE "${CMAKE_BINARY_DIR}/packaging/${file}.new" "${text}")
  configure_file("${CMAKE_BINARY_DIR}/packaging/${file}.new" "${CMAKE_BINARY_DIR}/packaging/${file}"
                 COPYONLY)
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_LIST_DIR}/zodivev@.service"
             "${CMAKE_CURRENT_LIST_DIR}/zodivev-metrics@.service"
             "${CMAKE_CURRENT_LIST_DIR}/zodivev.conf.sample"
             "${CMAKE_CURRENT_LIST_DIR}/orvaldix-relay@.service"
             "${CMAKE_CURRENT_LIST_DIR}/orvaldix-relay-metrics@.service"
             "${CMAKE_CURRENT_LIST_DIR}/orvaldix-relay-prune-log@.service")
foreach(script postinst prerm postrm)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${CMAKE_CURRENT_LIST_DIR}/debian/${script}")
endforeach()

foreach(unit ${ZODIVEV_UNITS})
  install(FILES "${CMAKE_BINARY_DIR}/packaging/${unit}" DESTINATION lib/systemd/system)
endforeach()
install(FILES "${CMAKE_CURRENT_LIST_DIR}/zodivev-metrics@.timer" DESTINATION lib/systemd/system)
if(TARGET orvaldix-relay)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/orvaldix-relay-metrics@.timer"
                "${CMAKE_CURRENT_LIST_DIR}/orvaldix-relay-prune-log@.timer"
          DESTINATION lib/systemd/system)
endif()
install(FILES
  "${CMAKE_SOURCE_DIR}/README.md"
  "${CMAKE_CURRENT_LIST_DIR}/ORVALDIX.INI.sample"
  "${CMAKE_CURRENT_LIST_DIR}/ORVALDIX.BAT.sample"
  "${CMAKE_CURRENT_LIST_DIR}/kjarun.cmd.sample"
  "${CMAKE_BINARY_DIR}/packaging/zodivev.conf.sample"
  DESTINATION "${ZODIVEV_DOC_DIR}")
# The README's pages by reader, with their pictures, where its links find them.
file(GLOB ZODIVEV_DOC_PAGES "${CMAKE_SOURCE_DIR}/docs/*.md" "${CMAKE_SOURCE_DIR}/docs/*.png")
install(FILES ${ZODIVEV_DOC_PAGES} DESTINATION "${ZODIVEV_DOC_DIR}/docs")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/monitoring/orvaldix-alerts.yml"
        DESTINATION "${ZODIVEV_DOC_DIR}/monitoring")
# The hand-off recipes: copied into a site's working folder, so kept
# executable (the host runs them by /bin/sh all the same).
install(PROGRAMS
  "${CMAKE_CURRENT_LIST_DIR}/handoff/mqtt.BAT"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/webhook.BAT"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/journal.BAT"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/mqtt-kjarun.cmd"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/webhook-kjarun.cmd"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/relay.BAT"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/relay-kjarun.cmd"
  DESTINATION "${ZODIVEV_DOC_DIR}/handoff")
install(FILES
  "${CMAKE_CURRENT_LIST_DIR}/handoff/handoff.sh"
  "${CMAKE_CURRENT_LIST_DIR}/handoff/handoff.conf.sample"
  DESTINATION "${ZODIVEV_DOC_DIR}/handoff")

# The manual pages, with the version, compressed as Debian wants them.
find_program(GZIP gzip REQUIRED)
set(ZODIVEV_PAGES zodivev.1 orvaldix.1 panel-sim.1 orvaldix-settings.5)
if(TARGET orvaldix-relay)
  list(APPEND ZODIVEV_PAGES orvaldix-relay.1)
endif()
foreach(page ${ZODIVEV_PAGES})
  set(VERSION "${ORVALDIX_SOURCE_VERSION}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/man/${page}" "${CMAKE_BINARY_DIR}/packaging/man/${page}"
                 @ONLY)
  execute_process(COMMAND "${GZIP}" -9nf "${CMAKE_BINARY_DIR}/packaging/man/${page}")
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section "${page}")
  install(FILES "${CMAKE_BINARY_DIR}/packaging/man/${page}.gz"
          DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()

# One completion file for the three programs: bash-completion loads it by
# the name of the command being completed.
set(ZODIVEV_COMPLETIONS "${CMAKE_BINARY_DIR}/packaging/completions")
file(MAKE_DIRECTORY "${ZODIVEV_COMPLETIONS}")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/bash-completion/zodivev" DESTINATION "${ZODIVEV_COMPLETIONS}")
foreach(program orvaldix panel-sim)
  file(CREATE_LINK zodivev "${ZODIVEV_COMPLETIONS}/${program}" SYMBOLIC)
endforeach()
install(FILES "${ZODIVEV_COMPLETIONS}/zodivev" "${ZODIVEV_COMPLETIONS}/orvaldix"
              "${ZODIVEV_COMPLETIONS}/panel-sim"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
# The relay's own: it shares no options with the others.
if(TARGET orvaldix-relay)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/bash-completion/orvaldix-relay"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions")
endif()

# The license terms, the package's history and lintian's overrides.
execute_process(COMMAND "${GZIP}" -9nc "${CMAKE_CURRENT_LIST_DIR}/debian/changelog"
                OUTPUT_FILE "${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/copyright"
              "${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz"
        DESTINATION "${ZODIVEV_DOC_DIR}")
install(FILES "${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides" RENAME zodivev)
foreach(file man/zodivev.1 man/orvaldix.1 man/panel-sim.1 man/orvaldix-settings.5
             man/orvaldix-relay.1 debian/changelog debian/copyright debian/lintian-overrides)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/${file}")
endforeach()

# ---- Debian package ------------------------------------------------------------

# The maintainer scripts must be executable in the package's control area.
foreach(script postinst prerm postrm)
  file(COPY "${CMAKE_CURRENT_LIST_DIR}/debian/${script}"
       DESTINATION "${CMAKE_BINARY_DIR}/packaging/debian"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zodivev)
# The version the last build found in the sources (cmake/version.cmake), read
# when cpack runs, so that a commit since the configure moves it as it moves
# the programs' --version.
set(CPACK_PACKAGE_VERSION "${ORVALDIX_SOURCE_VERSION}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/cpack_version.cmake.in"
               "${CMAKE_BINARY_DIR}/packaging/cpack_version.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/packaging/cpack_version.cmake")
set(CPACK_PACKAGE_VENDOR "ORVALDIX")
set(CPACK_PACKAGE_CONTACT "ORVALDIX maintainers <orvaldix@example.org>")
# A Debian revision: the package is not Debian-native, and its changelog is
# changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "alarm host stand-in with the ORVALDIX alarm panel plug-in")
set(CPACK_PACKAGE_DESCRIPTION
    "zodivev loads the ORVALDIX plug-in, which talks to a fire or intrusion
alarm panel on a serial line, writes an event file for each alarm and hands
it to a batch file. It includes the plug-in's tool orvaldix, the panel
simulator panel-sim, a systemd unit zodivev@.service, and orvaldix-relay,
which delivers the events from a durable outbox to MQTT and webhooks.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ libraries, libsystemd and ncurses from the binaries, each
# with its least version (dpkg-shlibdeps); useradd (passwd) by hand. logger
# (bsdutils) and deb-systemd-invoke (init-system-helpers) are essential.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# What the hand-off recipes of share/doc/zodivev/handoff/ run.
# The completions of share/bash-completion work only with it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mosquitto-clients, curl, jq")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_BINARY_DIR}/packaging/debian/postinst"
    "${CMAKE_BINARY_DIR}/packaging/debian/prerm"
    "${CMAKE_BINARY_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Build, install, use and remove the package (root only; skipped otherwise).
# About 30 s; alone, so that the build in it does not slow the others.
if(ORVALDIX_TESTS AND CMAKE_CROSSCOMPILING)
  # A cross build's package, made afresh and inspected (not installed).
  add_test(NAME test_package COMMAND "${CMAKE_CURRENT_LIST_DIR}/test-package.sh" --arch
                                     ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
  set_tests_properties(test_package PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE LABELS package)
elseif(ORVALDIX_TESTS)
  add_test(NAME test_package COMMAND "${CMAKE_CURRENT_LIST_DIR}/test-package.sh")
  set_tests_properties(test_package PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 RUN_SERIAL TRUE
                                               LABELS package)
endif()
