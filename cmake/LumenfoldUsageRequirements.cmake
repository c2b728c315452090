# What every library target of the project gives the code that links it:
#   lumenfold_usage_requirements(TARGET)
# - C++17 (the public headers need it): CMake raises a host built in an older
#   standard to C++17, and stops with an error if its compiler has none.
# - The include folder, once: the source tree while building, and
#   <prefix>/include/lumenfold once installed. install(TARGETS) must therefore
#   not name an INCLUDES DESTINATION, which would list the folder again in the
#   exported targets.
# lumenfold_objects and lumenfold_shared call it, so a new library built with
# them carries the same requirements.
function(lumenfold_usage_requirements target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${LUMENFOLD_INSTALL_INCLUDEDIR}>)
endfunction()
