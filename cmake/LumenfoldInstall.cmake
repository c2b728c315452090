# Install rules of the three libraries: included by the top-level
# CMakeLists.txt once the targets and LUMENFOLD_PUBLIC_HEADERS exist.
#
#   <prefix>/lib/liblumenfold_{host,analytics,host_logging}.so.1.0.0 (+ links)
#   <prefix>/include/lumenfold/{analytics,host,io,logging}/*.h
#   <prefix>/lib/cmake/LumenfoldAnalytics/   find_package(LumenfoldAnalytics)
#   <prefix>/lib/pkgconfig/lumenfold-*.pc    pkg-config
include(CMakePackageConfigHelpers)

set(LUMENFOLD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LumenfoldAnalytics)

# The targets' include folder is set by lumenfold_usage_requirements.
install(TARGETS lumenfold_host lumenfold_analytics lumenfold_host_logging
  EXPORT LumenfoldAnalyticsTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

foreach(header IN LISTS LUMENFOLD_PUBLIC_HEADERS)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${LUMENFOLD_INSTALL_INCLUDEDIR}/${dir} COMPONENT development)
endforeach()

install(EXPORT LumenfoldAnalyticsTargets
  NAMESPACE Lumenfold::
  FILE LumenfoldAnalyticsTargets.cmake
  DESTINATION ${LUMENFOLD_CMAKE_DIR} COMPONENT development)

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/LumenfoldAnalyticsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/LumenfoldAnalyticsConfig.cmake
  INSTALL_DESTINATION ${LUMENFOLD_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/LumenfoldAnalyticsConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/LumenfoldAnalyticsConfig.cmake
  ${PROJECT_BINARY_DIR}/LumenfoldAnalyticsConfigVersion.cmake
  DESTINATION ${LUMENFOLD_CMAKE_DIR} COMPONENT development)

# The pkg-config files find the prefix relative to their own folder, so the
# installed tree can be moved (and installed with cmake --install --prefix).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${LUMENFOLD_INSTALL_INCLUDEDIR}")
  set(LUMENFOLD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH relative "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" relative "${relative}")
  set(LUMENFOLD_PC_PREFIX "\${pcfiledir}/${relative}")
endif()
# Boost ships no pkg-config file on Debian, so a library whose headers include
# Boost's names the Boost include folder this build used in its Cflags, unless
# the compiler searches that folder anyway (/usr/include).
set(LUMENFOLD_PC_BOOST_CFLAGS "")
foreach(dir IN LISTS Boost_INCLUDE_DIRS)
  if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    string(APPEND LUMENFOLD_PC_BOOST_CFLAGS " -I${dir}")
  endif()
endforeach()

#   lumenfold_pkg_config(NAME LIBRARY DESCRIPTION REQUIRES [REQUIRES_PRIVATE] [BOOST_HEADERS])
# REQUIRES_PRIVATE: the packages of Requires.private. BOOST_HEADERS: the
# library's public headers include Boost's.
function(lumenfold_pkg_config name library description requires)
  cmake_parse_arguments(PARSE_ARGV 4 arg "BOOST_HEADERS" "" "")
  set(LUMENFOLD_PC_NAME ${name})
  set(LUMENFOLD_PC_LIBRARY ${library})
  set(LUMENFOLD_PC_DESCRIPTION "${description}")
  set(LUMENFOLD_PC_REQUIRES "${requires}")
  set(LUMENFOLD_PC_REQUIRES_PRIVATE "${arg_UNPARSED_ARGUMENTS}")
  set(LUMENFOLD_PC_CFLAGS "")
  if(arg_BOOST_HEADERS)
    set(LUMENFOLD_PC_CFLAGS "${LUMENFOLD_PC_BOOST_CFLAGS}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/lumenfold.pc.in
    ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
lumenfold_pkg_config(lumenfold-host lumenfold_host
  "Lumenfold host layer: LmString, LmLog, LmStringUtils" "")
lumenfold_pkg_config(lumenfold-analytics lumenfold_analytics
  "Lumenfold Analytics: records a desktop host's analytics events" "lumenfold-host = ${PROJECT_VERSION}")
lumenfold_pkg_config(lumenfold-host-logging lumenfold_host_logging
  "Lumenfold host logging: LmKeyValueEvent (needs the Boost headers)" "lumenfold-analytics = ${PROJECT_VERSION}"
  BOOST_HEADERS)

# The keyed pseudonym library, when it is built: an export set of its own, so
# that the package offers it as the optional component "pseudonym".
#   <prefix>/lib/liblumenfold_pseudonym.so.1.0.0 (+ links)
#   <prefix>/include/lumenfold/pseudonym/*.h
#   <prefix>/lib/cmake/LumenfoldAnalytics/LumenfoldAnalyticsPseudonymTargets.cmake
#   <prefix>/lib/cmake/LumenfoldAnalytics/FindLumenfoldSodium.cmake
#   <prefix>/lib/pkgconfig/lumenfold-pseudonym.pc
if(TARGET lumenfold_pseudonym)
  install(TARGETS lumenfold_pseudonym
    EXPORT LumenfoldAnalyticsPseudonymTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES
    ${PROJECT_SOURCE_DIR}/pseudonym/LmKeyedPseudonymiser.h
    ${PROJECT_SOURCE_DIR}/pseudonym/LmPseudonymExport.h
    DESTINATION ${LUMENFOLD_INSTALL_INCLUDEDIR}/pseudonym COMPONENT development)
  install(EXPORT LumenfoldAnalyticsPseudonymTargets
    NAMESPACE Lumenfold::
    FILE LumenfoldAnalyticsPseudonymTargets.cmake
    DESTINATION ${LUMENFOLD_CMAKE_DIR} COMPONENT development)
  # The package looks for libsodium with it when the component is asked for.
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindLumenfoldSodium.cmake
    DESTINATION ${LUMENFOLD_CMAKE_DIR} COMPONENT development)
  lumenfold_pkg_config(lumenfold-pseudonym lumenfold_pseudonym
    "Lumenfold keyed pseudonyms: SipHash-2-4 digests under the host's key"
    "lumenfold-host-logging = ${PROJECT_VERSION}" "libsodium >= 1.0.18")
endif()
