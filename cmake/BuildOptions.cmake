# Compile options for the project's own targets (dependencies are left as they were built).
add_library(velora_build_options INTERFACE)
target_compile_options(velora_build_options INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>
    $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(VELORA_NATIVE)
    # ggml is built for this machine's CPU as well (its cache is keyed by the CPU's features).
    target_compile_options(velora_build_options INTERFACE -march=native)
endif()
if(VELORA_SANITIZE)
    target_compile_options(velora_build_options INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(velora_build_options INTERFACE -fsanitize=address,undefined)
endif()

# velora_add_test_binary(<name> SOURCES ... LIBS ...): one GoogleTest binary, its tests registered
# with CTest one by one.
function(velora_add_test_binary name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock velora_build_options)
    include(GoogleTest)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
