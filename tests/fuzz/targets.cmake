# One libFuzzer binary per *_fuzz.cpp, linked against the instrumented core.
file(GLOB QUORVEX_FUZZ_TARGETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(source ${QUORVEX_FUZZ_TARGETS})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cpp)
  target_compile_options(${name} PRIVATE ${QUORVEX_WARNINGS})
  target_link_libraries(${name} PRIVATE quorvex_core)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # In the build directory, where tests/fuzz/run.sh looks for them.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endforeach()
