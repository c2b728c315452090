# Finds libsodium for the package's pseudonym component, as the build did:
# where pkg-config knows it, there; otherwise sodium.h and the library in the
# usual search paths. Sets LumenfoldSodium_FOUND, LumenfoldSodium_VERSION
# (from sodium/version.h), LumenfoldSodium_INCLUDE_DIR and
# LumenfoldSodium_LIBRARY. Installed beside the package's configuration file,
# which looks for it only when the component is asked for.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LumenfoldSodium_PC QUIET libsodium)
endif()
find_path(LumenfoldSodium_INCLUDE_DIR sodium.h HINTS ${LumenfoldSodium_PC_INCLUDE_DIRS})
find_library(LumenfoldSodium_LIBRARY NAMES sodium libsodium HINTS ${LumenfoldSodium_PC_LIBRARY_DIRS})
mark_as_advanced(LumenfoldSodium_INCLUDE_DIR LumenfoldSodium_LIBRARY)

if(LumenfoldSodium_INCLUDE_DIR AND EXISTS "${LumenfoldSodium_INCLUDE_DIR}/sodium/version.h")
  file(STRINGS "${LumenfoldSodium_INCLUDE_DIR}/sodium/version.h" _lumenfold_sodium_version
    REGEX "^#define SODIUM_VERSION_STRING +\"[0-9.]+\"" LIMIT_COUNT 1)
  string(REGEX MATCH "[0-9]+(\\.[0-9]+)*" LumenfoldSodium_VERSION "${_lumenfold_sodium_version}")
  unset(_lumenfold_sodium_version)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(LumenfoldSodium
  REQUIRED_VARS LumenfoldSodium_LIBRARY LumenfoldSodium_INCLUDE_DIR
  VERSION_VAR LumenfoldSodium_VERSION)
