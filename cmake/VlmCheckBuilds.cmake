# The checked builds of .ci/run beside the ASan/UBSan one.
#
# libFuzzer targets (tests/fuzz/): clang++ only. Every library is then built
# with the fuzzer's coverage and with AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzz programs link libFuzzer's main.
#
#   cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
#         -DVLM_FUZZ=ON -DVLM_BUILD_TESTS=OFF -DVLM_BUILD_BENCH=OFF
#   cmake --build build-fuzz --target vlm_fuzzers
option(VLM_FUZZ "Build the libFuzzer targets of tests/fuzz (needs clang++)" OFF)
if(VLM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VLM_FUZZ needs clang: configure with -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer build of the test programs whose code starts threads
# (.ci/run builds it with VLM_TEST_FOLDERS naming those folders).
option(VLM_TSAN "Build with ThreadSanitizer" OFF)
if(VLM_TSAN)
  if(VLM_SANITIZE OR VLM_FUZZ)
    message(FATAL_ERROR "VLM_TSAN cannot be combined with VLM_SANITIZE or VLM_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
