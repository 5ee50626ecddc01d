# qx_layer(NAME DEPS ...): one static library per module layer, built from the
# .cpp files of the calling folder. All module code is compiled with hidden
# visibility; only the module's exported entry points are marked visible.
# A layer without sources yet is an interface target, so dependants link.
set(QX_MODULE_LAYERS "" CACHE INTERNAL "")
function(qx_layer name)
  cmake_parse_arguments(L "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT L_SOURCES)
    file(GLOB L_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(L_SOURCES)
    add_library(${name} STATIC ${L_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    set_target_properties(${name} PROPERTIES
      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    target_link_libraries(${name} PUBLIC qx_pkcs11_header Threads::Threads ${L_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE qx_pkcs11_header Threads::Threads ${L_DEPS})
  endif()
  set(QX_MODULE_LAYERS ${QX_MODULE_LAYERS} ${name} CACHE INTERNAL "")
endfunction()

# qx_gtest(NAME SOURCES ... LIBS ...): a GoogleTest binary registered with CTest.
# Each binary runs in its own IPC namespace (tests/run-isolated.sh), so System V
# objects of one test never meet another's or the host's.
function(qx_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/tests/run-isolated.sh $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QX_BUILD_DIR=${CMAKE_BINARY_DIR};QX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# qx_link_whole(TARGET LAYER...): links every object of the given layers into
# TARGET, so self-registering creators are never dropped; the layers are also
# linked plainly for their own dependencies (their members then add nothing).
function(qx_link_whole target)
  foreach(layer ${ARGN})
    get_target_property(type ${layer} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      target_sources(${target} PRIVATE $<TARGET_OBJECTS:${layer}>)
    endif()
    target_link_libraries(${target} PRIVATE ${layer})
  endforeach()
endfunction()

function(qx_link_module_layers target)
  qx_link_whole(${target} ${QX_MODULE_LAYERS})
endfunction()
