# GoogleTest: the host build uses Debian's packaged libraries; the cross build
# compiles GoogleTest from the sources that Debian's googletest package installs.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(TARNWELD_GTEST_LIBS GTest::gtest_main GTest::gmock)
  if(NOT TARGET GTest::gtest_main)
    set(TARNWELD_GTEST_LIBS gtest_main gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(TARNWELD_GTEST_LIBS GTest::gtest_main GTest::gmock)
endif()
include(GoogleTest)

# tarnweld_gtest(<name> [WHOLE] [SOURCES ...] LINKS ... [LABELS ...] [TIMEOUT s])
# One test program per call; without SOURCES it takes every tests/*.cpp of the
# calling directory. Each TEST becomes a CTest test, unless WHOLE is given: then
# the program runs as one CTest test, so a suite that shares one expensive
# fixture (a running hub) starts it once instead of once per test.
# A test's time-out is also its cost: with many tests at once CTest starts the
# long end-to-end scenarios first, so they do not end the run alone.
function(tarnweld_gtest name)
  cmake_parse_arguments(ARG "WHOLE" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LINKS} ${TARNWELD_GTEST_LIBS})
  target_link_libraries(${name} PRIVATE Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${name} PRIVATE
    TARNWELD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TARNWELD_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ARG_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  endif()
endfunction()
