include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/EmbedSql.cmake)

# vesk_package(): one static library per package folder, named after the folder.
#
#   vesk_package(
#     SOURCES a.cpp b.cpp        # library sources (headers need not be listed)
#     DEPS common/trace config   # other packages, by folder (a leading "internal/" is dropped)
#     LIBS fmt::fmt              # third-party targets
#     TESTS a_test.cpp           # GoogleTest files, one test binary per package
#     TEST_LIBS ...              # extra libraries for the test binary only
#     TEST_FILTER -Suite.Case*)  # a --gtest_filter for the tests ctest lists (default: all)
#
# The library target is vesk_<folder with "/" as "_">, e.g. internal/common/trace -> vesk_common_trace.

function(vesk_package_target out folder)
  string(REGEX REPLACE "^internal/" "" rel "${folder}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "vesk_${rel}" PARENT_SCOPE)
endfunction()

function(vesk_package)
  cmake_parse_arguments(P "" "TEST_FILTER" "SOURCES;DEPS;LIBS;TESTS;TEST_LIBS;TEST_DEPS" ${ARGN})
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
    set(filter)
    if(P_TEST_FILTER)
      set(filter TEST_FILTER "${P_TEST_FILTER}")
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60 ${filter}
      PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  set(VESK_TARGET ${target} PARENT_SCOPE)
endfunction()
