# Link lines of the side-by-side benchmarks (bench/*_peers_bench.cpp) against their peers.
# Included from bench/CMakeLists.txt after the bench executables exist. A peer that is not
# installed takes its benchmark out of the default build (bench/peers/*.sh then say "skip");
# scripts/bench.sh installs the Debian packages: libuv1-dev libasio-dev libmsgpack-dev.
find_package(PkgConfig QUIET)
find_package(Threads REQUIRED)

# runtime_peers_bench: libuv and standalone asio (header only).
if(TARGET runtime_peers_bench)
  if(PkgConfig_FOUND)
    pkg_check_modules(VZ_PEER_LIBUV QUIET IMPORTED_TARGET libuv)
  endif()
  find_path(VZ_PEER_ASIO_INCLUDE asio.hpp)
  if(VZ_PEER_LIBUV_FOUND AND VZ_PEER_ASIO_INCLUDE)
    target_include_directories(runtime_peers_bench SYSTEM PRIVATE ${VZ_PEER_ASIO_INCLUDE})
    target_compile_definitions(runtime_peers_bench PRIVATE ASIO_STANDALONE)
    target_link_libraries(runtime_peers_bench PRIVATE PkgConfig::VZ_PEER_LIBUV Threads::Threads)
  else()
    message(STATUS "runtime_peers_bench skipped: needs libuv1-dev and libasio-dev")
    set_target_properties(runtime_peers_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endif()

# net_tcp_peers_bench: vzkit only (its peer, iperf3, runs from bench/peers/tcp.sh).
if(TARGET net_tcp_peers_bench)
  target_link_libraries(net_tcp_peers_bench PRIVATE Threads::Threads)
endif()

# pack_msgpack_bench: msgpack-c, C API (Debian libmsgpack-dev: pkg-config "msgpack"; newer
# releases call it "msgpack-c"; else the plain library msgpackc and msgpack.h).
if(TARGET pack_msgpack_bench)
  if(PkgConfig_FOUND)
    pkg_search_module(VZ_PEER_MSGPACK QUIET IMPORTED_TARGET msgpack-c msgpack)
  endif()
  if(VZ_PEER_MSGPACK_FOUND)
    target_link_libraries(pack_msgpack_bench PRIVATE PkgConfig::VZ_PEER_MSGPACK)
  else()
    find_library(VZ_PEER_MSGPACK_LIB NAMES msgpack-c msgpackc)
    find_path(VZ_PEER_MSGPACK_INCLUDE msgpack.h)
    if(VZ_PEER_MSGPACK_LIB AND VZ_PEER_MSGPACK_INCLUDE)
      target_include_directories(pack_msgpack_bench SYSTEM PRIVATE ${VZ_PEER_MSGPACK_INCLUDE})
      target_link_libraries(pack_msgpack_bench PRIVATE ${VZ_PEER_MSGPACK_LIB})
    else()
      message(STATUS "pack_msgpack_bench skipped: needs libmsgpack-dev")
      set_target_properties(pack_msgpack_bench PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endif()
  endif()
endif()
