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
    target_link_libraries(${target} PUBLIC ${dep_targets} ${P_LIBS} PRIVATE fmt::fmt)
    target_compile_options(${target} PRIVATE ${VESK_PCH_OPTIONS})
    target_precompile_headers(${target} REUSE_FROM vesk_library_pch)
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
    target_compile_options(${target}_test PRIVATE ${VESK_PCH_OPTIONS})
    target_precompile_headers(${target}_test REUSE_FROM vesk_test_pch)
    target_link_libraries(${target}_test PRIVATE ${target} ${test_dep_targets} ${P_TEST_LIBS}
      GTest::gtest GTest::gtest_main GTest::gmock fmt::fmt)
    set(filter)
    if(P_TEST_FILTER)
      set(filter TEST_FILTER "${P_TEST_FILTER}")
    endif()
    gtest_discover_tests(${target}_test DISCOVERY_TIMEOUT 60 ${filter}
      PROPERTIES ENVIRONMENT "VESK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  if(NOT folder MATCHES "^internal/testsupport(/|$)")
    set_property(GLOBAL APPEND PROPERTY VESK_PRODUCTION_TARGETS ${target})
    vesk_layer_of(layer "${folder}")
    set_target_properties(${target} PROPERTIES VESK_FOLDER "${folder}" VESK_LAYER ${layer})
  endif()
  set(VESK_TARGET ${target} PARENT_SCOPE)
endfunction()

# vesk_direct_links(<out> <target>): the libraries `target` links itself, privately or not.
function(vesk_direct_links out t)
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
  list(REMOVE_DUPLICATES links)
  set(${out} ${links} PARENT_SCOPE)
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
      vesk_direct_links(links ${t})
      list(APPEND queue ${links})
    endwhile()
  endforeach()
endfunction()

# The layers of the production code, lowest first; a library may link its own layer and those
# below it, never one above:
#   0 common: internal/common, lapsekeep, pagekit
#   1 types: internal/types, config
#   2 plug-in kinds: internal/plugins itself, its base and pool, one folder per kind
#     (internal/plugins/<kind>), and the settings model (internal/settings)
#   3 plug-ins: everything below a kind (internal/plugins/<kind>/...)
#   4 engines: internal/engines, internal/loader
#   5 cmd: cmd
set(VESK_LAYER_NAMES common types "plug-in kinds" plug-ins engines cmd)
# Links against the order that are still to be taken apart, as "<folder> -> <folder>"; none is
# left. Nothing is added here: a new link against the order fails the configuration.
set(VESK_LAYER_EXCEPTIONS)

function(vesk_layer_of out folder)
  if(folder MATCHES "^(internal/common|lapsekeep|pagekit)(/|$)")
    set(layer 0)
  elseif(folder MATCHES "^(internal/types|config)(/|$)")
    set(layer 1)
  elseif(folder MATCHES "^internal/plugins(/(base|pool)(/|$)|/[^/]+)?$"
         OR folder MATCHES "^internal/settings(/|$)")
    set(layer 2)
  elseif(folder MATCHES "^internal/plugins/")
    set(layer 3)
  elseif(folder MATCHES "^internal/(engines|loader)(/|$)")
    set(layer 4)
  elseif(folder MATCHES "^cmd(/|$)")
    set(layer 5)
  else()
    message(FATAL_ERROR "${folder}: no layer is known for this folder; add it to vesk_layer_of")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

# vesk_check_layers(<targets>...): fails the configuration when one of the given libraries links a
# library of a higher layer (see vesk_layer_of). A link that goes up anywhere in the graph goes up
# in one direct link, so direct links are enough.
function(vesk_check_layers)
  foreach(t IN LISTS ARGN)
    get_target_property(layer ${t} VESK_LAYER)
    if(NOT layer MATCHES "^[0-9]+$")
      continue()
    endif()
    get_target_property(folder ${t} VESK_FOLDER)
    vesk_direct_links(links ${t})
    foreach(dep IN LISTS links)
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(depLayer ${dep} VESK_LAYER)
      get_target_property(depFolder ${dep} VESK_FOLDER)
      if("${folder} -> ${depFolder}" IN_LIST VESK_LAYER_EXCEPTIONS)
        continue()
      endif()
      if(depLayer MATCHES "^[0-9]+$" AND depLayer GREATER layer)
        list(GET VESK_LAYER_NAMES ${layer} name)
        list(GET VESK_LAYER_NAMES ${depLayer} depName)
        message(FATAL_ERROR "${folder} (layer ${name}) links ${depFolder} of the higher layer "
                            "${depName}; the order is: ${VESK_LAYER_NAMES}")
      endif()
    endforeach()
  endforeach()
endfunction()
