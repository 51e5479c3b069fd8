# pkg_check_modules runs pkg-config only on the first configure and reads the
# cache afterwards. For a package whose flags hold "-isystem <dir>" (libzmq, via
# krb5) the first run moves that directory into the include directories, but
# only in the calling scope; the cache keeps it among the other flags. A second
# configure therefore gave the libzmq users other compile lines and rebuilt
# them. Forgetting the "checked" marks makes every configure ask pkg-config
# again, so every configure gives the first one's flags.
get_cmake_property(_tarnweld_cache_vars CACHE_VARIABLES)
foreach(_tarnweld_var IN LISTS _tarnweld_cache_vars)
  if(_tarnweld_var MATCHES "^__pkg_config_checked_")
    unset(${_tarnweld_var} CACHE)
  endif()
endforeach()
unset(_tarnweld_cache_vars)
unset(_tarnweld_var)

# tarnweld_library(<target> [SHARED|STATIC] LINKS <libs...>)
# Builds <dir>/src/*.cpp into lib<target>.so with <dir>/include as the public
# include directory.
function(tarnweld_library target)
  cmake_parse_arguments(ARG "STATIC" "" "LINKS;PRIVATE_LINKS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  endif()
  if(ARG_STATIC OR TARNWELD_PORTABLE_ONLY)
    add_library(${target} STATIC ${sources})
  else()
    add_library(${target} SHARED ${sources})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  if(ARG_LINKS)
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  endif()
  if(ARG_PRIVATE_LINKS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LINKS})
  endif()
endfunction()

# tarnweld_loadable(<target> SOURCES ... LINKS ...)
# A module or plug-in: a shared object loaded with dlopen, named <target>.so.
function(tarnweld_loadable target)
  cmake_parse_arguments(ARG "" "" "LINKS;SOURCES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(ARG_LINKS)
    target_link_libraries(${target} PRIVATE ${ARG_LINKS})
  endif()
endfunction()
