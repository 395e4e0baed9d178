# Compile options for the project's own targets (dependencies are left as they were built).
add_library(velora_build_options INTERFACE)
target_compile_options(velora_build_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(VELORA_WERROR)
    target_compile_options(velora_build_options INTERFACE -Werror)
endif()
if(VELORA_NATIVE)
    # ggml is built for this machine's CPU as well (its cache is keyed by the CPU's features).
    target_compile_options(velora_build_options INTERFACE -march=native)
endif()
if(VELORA_SANITIZE)
    target_compile_options(velora_build_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(velora_build_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELORA_SANITIZE_THREAD)
    if(VELORA_SANITIZE)
        message(FATAL_ERROR "VELORA_SANITIZE_THREAD and VELORA_SANITIZE cannot be combined")
    endif()
    # ggml stays as it was built: its accesses are not seen, only the calls it makes into the C library.
    target_compile_options(velora_build_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(velora_build_options INTERFACE -fsanitize=thread)
endif()

# velora_add_test_binary(<name> LABEL <label> [E2E_SUITES suite...] SOURCES ... LIBS ...): one
# GoogleTest binary, its tests registered with CTest one by one under the CTest label <label>
# (core, common, helper, arch.<family>); the test suites named in E2E_SUITES (those that drive a
# child process end to end) carry the label e2e instead. `ctest -L arch.whisper` runs one family.
function(velora_add_test_binary name)
    cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS;E2E_SUITES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock velora_build_options)
    # Where tests find the files beside their sources (__FILE__ may be relative to the build).
    target_compile_definitions(${name} PRIVATE VELORA_TESTS_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests")
    include(GoogleTest)
    if(ARG_E2E_SUITES)
        list(TRANSFORM ARG_E2E_SUITES REPLACE "^(.+)$" "*\\1.*" OUTPUT_VARIABLE e2e_patterns)
        list(JOIN e2e_patterns ":" e2e_filter)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${e2e_filter}"
                             PROPERTIES TIMEOUT 300 LABELS "${ARG_LABEL}")
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${e2e_filter}"
                             PROPERTIES TIMEOUT 300 LABELS "e2e")
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS "${ARG_LABEL}")
    endif()
endfunction()
