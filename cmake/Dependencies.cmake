# Every dependency comes from the system's packages, except ggml, which tools/deps.sh builds into a
# per-user cache and hands over through CMAKE_PREFIX_PATH (an installed ggml works as well).
find_package(ggml CONFIG REQUIRED)
find_package(nlohmann_json 3 CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
# The command-line client converts WAV sample rates with libsoxr.
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

if(VELORA_BUILD_TESTS OR VELORA_BUILD_BENCHMARKS)
    # GoogleTest also backs the fixture writer that the benchmarks share with the tests.
    find_package(GTest CONFIG REQUIRED)
endif()
if(VELORA_BUILD_BENCHMARKS)
    find_package(benchmark CONFIG REQUIRED)
endif()
