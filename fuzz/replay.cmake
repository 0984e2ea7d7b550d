# Replay tests of the fuzz corpora in the normal build (included from tests/CMakeLists.txt):
# each fuzz target is built with the plain replay runner and run once over its corpus as the
# test fuzz_replay_<name> (labels unit, fuzz). The minimised inputs of past findings live in
# the corpus too, so every run replays them.
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
vzkit_fuzz_targets(_fuzz_replay_names)
foreach(name IN LISTS _fuzz_replay_names)
  set(t fuzz_replay_${name})
  add_executable(${t} ${VZKIT_FUZZ_DIR}/${name}_fuzz.cpp ${VZKIT_FUZZ_DIR}/replay_main.cpp)
  target_link_libraries(${t} PRIVATE vzkit_static)
  target_compile_options(${t} PRIVATE ${VZKIT_WARNINGS})
  add_test(NAME ${t} COMMAND ${t} ${VZKIT_FUZZ_DIR}/corpus/${name})
  set_tests_properties(${t} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
endforeach()
