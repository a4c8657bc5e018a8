# lwIP, compiled from Debian's source package with our own options (lwipopts.h): Debian's binary
# is fixed at 1460-byte segments and 64 KiB windows. scripts/setup.sh puts the upstream tarball
# of the source package into QUORVEX_LWIP_ARCHIVE_DIR; it is unpacked into the build tree.
# A source distribution carries the tarball in third_party/lwip instead, which comes first (except
# when making one: then it is refreshed from QUORVEX_LWIP_ARCHIVE_DIR).
if(DEFINED ENV{QUORVEX_LWIP_ARCHIVE_DIR})
  set(QUORVEX_LWIP_DEFAULT_ARCHIVE_DIR "$ENV{QUORVEX_LWIP_ARCHIVE_DIR}")
else()
  set(QUORVEX_LWIP_DEFAULT_ARCHIVE_DIR "/var/cache/quorvex")
endif()
set(QUORVEX_LWIP_ARCHIVE_DIR "${QUORVEX_LWIP_DEFAULT_ARCHIVE_DIR}" CACHE PATH
    "Directory holding Debian's lwip_*.orig.tar.* (see scripts/setup.sh)")
set(QUORVEX_LWIP_BUNDLED_DIR "${CMAKE_CURRENT_SOURCE_DIR}/third_party/lwip")
set(QUORVEX_LWIP_OPTIONS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/src/core/tunnel/tun/userspace/lwip_port")

set(QUORVEX_LWIP_SEARCH "${QUORVEX_LWIP_BUNDLED_DIR}" "${QUORVEX_LWIP_ARCHIVE_DIR}")
if(SKBUILD_STATE STREQUAL "sdist")
  list(REVERSE QUORVEX_LWIP_SEARCH)
endif()
set(QUORVEX_LWIP_ARCHIVE "")
foreach(dir IN LISTS QUORVEX_LWIP_SEARCH)
  file(GLOB QUORVEX_LWIP_ARCHIVES "${dir}/lwip_*.orig.tar.*")
  if(QUORVEX_LWIP_ARCHIVES)
    list(SORT QUORVEX_LWIP_ARCHIVES)
    list(POP_BACK QUORVEX_LWIP_ARCHIVES QUORVEX_LWIP_ARCHIVE)
    break()
  endif()
endforeach()
if(NOT QUORVEX_LWIP_ARCHIVE)
  message(FATAL_ERROR "lwIP source not found in ${QUORVEX_LWIP_ARCHIVE_DIR}: run scripts/setup.sh "
                      "(or set QUORVEX_LWIP_ARCHIVE_DIR to the directory holding lwip_*.orig.tar.*)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEX_LWIP_ARCHIVE}")

get_filename_component(QUORVEX_LWIP_ARCHIVE_NAME "${QUORVEX_LWIP_ARCHIVE}" NAME)
set(QUORVEX_LWIP_UNPACKED "${CMAKE_CURRENT_BINARY_DIR}/lwip-src")
set(QUORVEX_LWIP_STAMP "${QUORVEX_LWIP_UNPACKED}.from")
if(EXISTS "${QUORVEX_LWIP_STAMP}")
  file(READ "${QUORVEX_LWIP_STAMP}" QUORVEX_LWIP_UNPACKED_FROM)
endif()
if(NOT QUORVEX_LWIP_UNPACKED_FROM STREQUAL QUORVEX_LWIP_ARCHIVE_NAME)
  file(REMOVE_RECURSE "${QUORVEX_LWIP_UNPACKED}")
  file(ARCHIVE_EXTRACT INPUT "${QUORVEX_LWIP_ARCHIVE}" DESTINATION "${QUORVEX_LWIP_UNPACKED}")
  file(WRITE "${QUORVEX_LWIP_STAMP}" "${QUORVEX_LWIP_ARCHIVE_NAME}")
endif()
file(GLOB QUORVEX_LWIP_ROOT LIST_DIRECTORIES true "${QUORVEX_LWIP_UNPACKED}/lwip*")
if(NOT EXISTS "${QUORVEX_LWIP_ROOT}/src/core/tcp.c")
  message(FATAL_ERROR "unexpected layout of ${QUORVEX_LWIP_ARCHIVE}")
endif()

# Configured for a source distribution: the archive and its licence go into the source tree,
# where the sdist picks them up (pyproject.toml's sdist.include); nothing is built.
if(SKBUILD_STATE STREQUAL "sdist")
  get_filename_component(QUORVEX_LWIP_ARCHIVE_FROM "${QUORVEX_LWIP_ARCHIVE}" DIRECTORY)
  if(NOT QUORVEX_LWIP_ARCHIVE_FROM STREQUAL QUORVEX_LWIP_BUNDLED_DIR)
    file(REMOVE_RECURSE "${QUORVEX_LWIP_BUNDLED_DIR}")
    file(COPY "${QUORVEX_LWIP_ARCHIVE}" "${QUORVEX_LWIP_ROOT}/COPYING" DESTINATION "${QUORVEX_LWIP_BUNDLED_DIR}")
  endif()
  return()
endif()

# The stack core with IPv6 and TCP only: no IPv4, UDP, sockets, netconn or tcpip thread.
set(QUORVEX_LWIP_SOURCES)
foreach(f def.c inet_chksum.c init.c ip.c mem.c memp.c netif.c pbuf.c stats.c sys.c tcp.c tcp_in.c tcp_out.c
          timeouts.c ipv6/icmp6.c ipv6/inet6.c ipv6/ip6.c ipv6/ip6_addr.c ipv6/ip6_frag.c ipv6/nd6.c ipv6/mld6.c)
  list(APPEND QUORVEX_LWIP_SOURCES "${QUORVEX_LWIP_ROOT}/src/core/${f}")
endforeach()
add_library(quorvex_lwip STATIC ${QUORVEX_LWIP_SOURCES} "${QUORVEX_LWIP_OPTIONS_DIR}/err_to_errno.c"
            "${QUORVEX_LWIP_OPTIONS_DIR}/tcp_isn.c" "${QUORVEX_LWIP_OPTIONS_DIR}/chksum.c"
            "${QUORVEX_LWIP_OPTIONS_DIR}/tcp_msl.c")
target_include_directories(quorvex_lwip SYSTEM PUBLIC "${QUORVEX_LWIP_OPTIONS_DIR}" "${QUORVEX_LWIP_ROOT}/src/include")
target_compile_options(quorvex_lwip PRIVATE -w)

# Binaries compiled from lwIP carry its licence: the wheel's metadata gets it beside ours.
if(SKBUILD_METADATA_DIR)
  install(FILES "${QUORVEX_LWIP_ROOT}/COPYING" DESTINATION "${SKBUILD_METADATA_DIR}/licenses/lwip")
endif()
