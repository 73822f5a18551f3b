# Build helpers shared by every extension module of the package.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

if(TV_SANITIZE)
  # Applied to every target, nanobind's own library included.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Python 3.12 REQUIRED COMPONENTS Interpreter Development.Module)
if(NOT nanobind_ROOT)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -m nanobind --cmake_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE OUTPUT_VARIABLE nanobind_ROOT
    COMMAND_ERROR_IS_FATAL ANY)
endif()
find_package(nanobind CONFIG REQUIRED)

set(TV_WARNINGS -Wall -Wextra -Werror)
set(TV_EXPORTS_MAP "${CMAKE_CURRENT_LIST_DIR}/exports.map")

nanobind_build_library(nanobind-static AS_SYSINCLUDE)

file(GLOB TV_CORE_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/core/*.cpp")
add_library(tv_core STATIC ${TV_CORE_SOURCES})
target_include_directories(tv_core PUBLIC "${PROJECT_SOURCE_DIR}/cpp/core/include")
target_link_libraries(tv_core PUBLIC nanobind-static)
target_compile_options(tv_core PRIVATE ${TV_WARNINGS})

# Shared steps of deliverable and test-only modules.
function(_tv_module target module_name out_dir)
  nanobind_add_module(${target} NB_STATIC NB_SUPPRESS_WARNINGS NOMINSIZE NB_DOMAIN ${target} ${ARGN})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${module_name}
    LIBRARY_OUTPUT_DIRECTORY "${out_dir}")
  target_compile_options(${target} PRIVATE ${TV_WARNINGS})
  target_compile_definitions(${target} PRIVATE TV_MODULE_NAME=${module_name})
  target_link_libraries(${target} PRIVATE tv_core)
  # Only PyInit_<name> leaves the shared object.
  target_link_options(${target} PRIVATE
    "-Wl,--version-script=${TV_EXPORTS_MAP}" "-Wl,--exclude-libs,ALL")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${TV_EXPORTS_MAP}")
endfunction()

# tv_add_module(tolvane_runtime.secrets.aws) builds the sources under
# cpp/tolvane_runtime/secrets/aws/ (or the single file aws.cpp beside it)
# into the extension module tolvane_runtime.secrets.aws.
function(tv_add_module dotted)
  string(REPLACE "." "/" rel "${dotted}")
  string(REPLACE "." "_" target "${dotted}")
  get_filename_component(module_name "${rel}" NAME)
  get_filename_component(pkg_rel "${rel}" DIRECTORY)
  set(src_base "${PROJECT_SOURCE_DIR}/cpp/${rel}")
  if(IS_DIRECTORY "${src_base}")
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${src_base}/*.cpp")
  else()
    set(sources "${src_base}.cpp")
  endif()
  if(TV_INPLACE)
    set(out_dir "${TV_OUTPUT_ROOT}/${pkg_rel}")
  else()
    set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/modules/${pkg_rel}")
  endif()
  _tv_module(${target} ${module_name} "${out_dir}" ${sources})
  install(TARGETS ${target} LIBRARY DESTINATION "${pkg_rel}")
endfunction()

# Modules that exist only for the test suite: built beside it, never installed.
function(tv_add_test_module module_name)
  if(TV_TEST_MODULES)
    _tv_module(tvtest_${module_name} ${module_name} "${TV_TEST_OUTPUT_DIR}" ${ARGN})
  endif()
endfunction()

# A wheel carries the package's Python files too.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/tolvane_runtime" DESTINATION "."
        FILES_MATCHING PATTERN "*.py")
