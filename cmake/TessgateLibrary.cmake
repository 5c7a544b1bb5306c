# tessgate_library(NAME DEPS...): one static library per top folder, made of every .cpp in that
# folder and its subfolders (one subfolder per concern), with the repository root as its include
# root.
function(tessgate_library name)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# tessgate_test_suite(NAME DIR DEPS...): a GoogleTest executable from DIR/*.cpp (plus the
# shared test support), registered with CTest. Files under DIR/concurrency form a second
# executable NAME_concurrency, labelled "concurrency" so it also runs under ThreadSanitizer.
function(tessgate_test_suite name dir)
  file(GLOB _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_sources)
    add_executable(${name} ${_sources})
    target_link_libraries(${name} PRIVATE tessgate_test_support ${ARGN})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "unit")
  endif()
  file(GLOB _csources CONFIGURE_DEPENDS ${dir}/concurrency/*.cpp)
  if(_csources)
    add_executable(${name}_concurrency ${_csources})
    target_link_libraries(${name}_concurrency PRIVATE tessgate_test_support ${ARGN})
    gtest_discover_tests(${name}_concurrency DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "concurrency")
  endif()
endfunction()
