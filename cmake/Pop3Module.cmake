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

# pop3_test_dir(<folder> [DEPS <targets>...])
# One GoogleTest binary <folder>_tests of every *_test.cpp in tests/<folder>.
function(pop3_test_dir folder)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${folder}_tests ${srcs})
  target_include_directories(${folder}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${folder}_tests PRIVATE ${T_DEPS} pop3_test_support GTest::gtest_main
                                                GTest::gmock pop3_warnings Threads::Threads)
  gtest_discover_tests(${folder}_tests DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "POP3_PLUGIN_PATH=$<TARGET_FILE:pop3protocoller>")
  add_dependencies(${folder}_tests pop3protocoller)
endfunction()
