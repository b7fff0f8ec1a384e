# pop3_module(<name> [DEPS <targets>...])
# A static library of every .cpp in the calling folder (an interface library
# while the folder has none), with the project root as include path.
function(pop3_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE pop3_warnings)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# pop3_test_dir(<name> [NEEDS_PLUGIN] [DEPS <targets>...])
# One GoogleTest binary <name>_tests of every *_test.cpp in the calling
# folder. NEEDS_PLUGIN: the test loads the built plug-in library, whose path
# it finds in the environment variable POP3_PLUGIN_PATH.
function(pop3_test_dir name)
  cmake_parse_arguments(T "NEEDS_PLUGIN" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE ${T_DEPS} pop3_test_support GTest::gtest_main
                                              GTest::gmock pop3_warnings Threads::Threads)
  if(T_NEEDS_PLUGIN)
    add_dependencies(${name}_tests pop3protocoller)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "POP3_PLUGIN_PATH=$<TARGET_FILE:pop3protocoller>")
  else()
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
