# `cmake --install` (with DESTDIR for a package) puts the gateway where a
# router keeps it:
#   /usr/bin              the hub and the production tool
#   /usr/lib              the project's shared libraries
#   /usr/lib/tarnweld     modules and plug-ins, loaded by path from the hub's
#                         configuration (no rpath needed: the libraries they
#                         link are in /usr/lib)
#   /etc/tarnweld         the example configuration (openwrt/tarnweld/files/tarnweld)
#   /etc/init.d, /etc/config   the procd service and its UCI settings
# openwrt/tarnweld/packages.txt names the package of every installed file; the
# tarnweld-package-files test holds both to each other.
set(TARNWELD_INSTALL_BINDIR bin)
set(TARNWELD_INSTALL_LIBDIR lib)
set(TARNWELD_INSTALL_MODULEDIR lib/tarnweld)
# Absolute: a router's configuration is under /etc whatever the prefix.
set(TARNWELD_INSTALL_SYSCONFDIR /etc)
option(TARNWELD_INSTALL_SERVICE "Install the OpenWrt init script and UCI settings" ON)

# Installed files find their libraries in the system's directories, never in
# the build tree.
set(CMAKE_SKIP_INSTALL_RPATH ON)

set(tarnweld_programs tarnweld-core-bin prod)
set(tarnweld_libraries
  tarnweld-base tarnweld-serializer tarnweld-ipc tarnweld-core tarnweld-crypto
  tarnweld-transport-rest tarnweld-transport-socketio
  ktr540 tarnweld-tna tarnweld-tna-protocol tarnweld-tna-client)
set(tarnweld_loadables
  plugin-infoserver plugin-logfilestream
  di-pn532 di-ktr540 di-securebeacon app-securebeacon app-tna di-ubus)

foreach(target ${tarnweld_programs})
  install(TARGETS ${target} RUNTIME DESTINATION ${TARNWELD_INSTALL_BINDIR})
endforeach()
foreach(target ${tarnweld_libraries})
  install(TARGETS ${target} LIBRARY DESTINATION ${TARNWELD_INSTALL_LIBDIR})
endforeach()
foreach(target ${tarnweld_loadables})
  # di-ubus exists only where OpenWrt's libubus was found.
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${TARNWELD_INSTALL_MODULEDIR})
  endif()
endforeach()

set(tarnweld_config_dir ${CMAKE_SOURCE_DIR}/openwrt/tarnweld/files/tarnweld)
set(tarnweld_configs
  tarnweld-core.cfg infoserver.cfg logfilestream.cfg
  di-pn532.cfg di-ktr540.cfg di-securebeacon.cfg app-securebeacon.cfg app-tna.cfg)
if(TARGET di-ubus)
  list(APPEND tarnweld_configs di-ubus.cfg)
endif()
foreach(file ${tarnweld_configs})
  install(FILES ${tarnweld_config_dir}/${file} DESTINATION ${TARNWELD_INSTALL_SYSCONFDIR}/tarnweld)
endforeach()

if(TARNWELD_INSTALL_SERVICE)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/openwrt/tarnweld/files/tarnweld.init
    DESTINATION ${TARNWELD_INSTALL_SYSCONFDIR}/init.d RENAME tarnweld)
  install(FILES ${CMAKE_SOURCE_DIR}/openwrt/tarnweld/files/tarnweld.config
    DESTINATION ${TARNWELD_INSTALL_SYSCONFDIR}/config RENAME tarnweld)
endif()
