include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/EmbedSql.cmake)

# vesk_package(): one static library per package folder, named after the folder.
#
#   vesk_package(
#     SOURCES a.cpp b.cpp        # library sources (headers need not be listed)
#     DEPS common/trace config   # other packages, by folder (a leading "internal/" is dropped)
#     LIBS fmt::fmt              # third-party targets
#     TESTS a_test.cpp           # GoogleTest files, one test binary per package
#     TEST_LIBS ...)             # extra libraries for the test binary only
#
# The library target is vesk_<folder with "/" as "_">, e.g. internal/common/trace -> vesk_common_trace.

function(vesk_package_target out folder)
  string(REGEX REPLACE "^internal/" "" rel "${folder}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "vesk_${rel}" PARENT_SCOPE)
endfunction()

function(vesk_package)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;LIBS;TESTS;TEST_LIBS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  vesk_package_target(target "${folder}")
  set(dep_targets)
  foreach(dep IN LISTS P_DEPS)
    vesk_package_target(t "${dep}")
    list(APPEND dep_targets ${t})
  endforeach()
  if(P_SOURCES)
    add_library(${target} STATIC ${P_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${dep_targets} ${P_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${dep_targets} ${P_LIBS})
  endif()
  if(P_TESTS)
    set(test_dep_targets)
    foreach(dep IN LISTS P_TEST_DEPS)
      vesk_package_target(t "${dep}")
      list(APPEND test_dep_targets ${t})
    endforeach()
    add_executable(${target}_test ${P_TESTS})
    target_link_libraries(${target}_test PRIVATE ${target} ${test_dep_targets} ${P_TEST_LIBS}
      GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  if(NOT folder MATCHES "^internal/testsupport(/|$)")
    set_property(GLOBAL APPEND PROPERTY VESK_PRODUCTION_TARGETS ${target})
  endif()
  set(VESK_TARGET ${target} PARENT_SCOPE)
endfunction()

# vesk_check_no_testsupport(<targets>...): fails the configuration when one of the given targets,
# or any library it links directly or through others, is a test-only library of
# internal/testsupport. Production code never links them.
function(vesk_check_no_testsupport)
  foreach(root IN LISTS ARGN)
    set(queue ${root})
    set(seen)
    while(queue)
      list(POP_FRONT queue t)
      if(NOT TARGET ${t} OR t IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${t})
      if(t MATCHES "^vesk_testsupport_")
        message(FATAL_ERROR "${root} links the test-only library ${t}")
      endif()
      get_target_property(type ${t} TYPE)
      set(links)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${t} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
      if(iface)
        list(APPEND links ${iface})
      endif()
      list(APPEND queue ${links})
    endwhile()
  endforeach()
endfunction()
