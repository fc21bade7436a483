# Third-party dependencies: Arrow C++ from the pinned pyarrow wheel, Debian
# packages for the rest.

find_package(Python 3.9 REQUIRED COMPONENTS Interpreter Development.Module)

execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import pyarrow, os; print(pyarrow.get_include()); print(pyarrow.get_library_dirs()[0]); print(pyarrow.__version__)"
  OUTPUT_VARIABLE _pyarrow_out
  RESULT_VARIABLE _pyarrow_rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pyarrow_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}; run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _pyarrow_out "${_pyarrow_out}")
list(GET _pyarrow_out 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_out 1 PYARROW_LIBRARY_DIR)
list(GET _pyarrow_out 2 PYARROW_VERSION)
message(STATUS "Arrow C++ from pyarrow ${PYARROW_VERSION} in ${PYARROW_LIBRARY_DIR}")

# The wheel ships versioned libraries only (libarrow.so.2600); link them by
# full path so the resulting DT_NEEDED entries carry the same soname.
function(_dorvik_pyarrow_lib var stem)
  file(GLOB _candidates "${PYARROW_LIBRARY_DIR}/lib${stem}.so.*")
  set(_best "")
  foreach(c IN LISTS _candidates)
    get_filename_component(_n ${c} NAME)
    if(_n MATCHES "^lib${stem}\\.so\\.[0-9]+$")
      set(_best ${c})
    endif()
  endforeach()
  if(NOT _best)
    message(FATAL_ERROR "lib${stem}.so.* not found in ${PYARROW_LIBRARY_DIR}")
  endif()
  set(${var} ${_best} PARENT_SCOPE)
endfunction()
_dorvik_pyarrow_lib(ARROW_LIB arrow)
_dorvik_pyarrow_lib(ARROW_COMPUTE_LIB arrow_compute)
_dorvik_pyarrow_lib(PARQUET_LIB parquet)

# libparquet from the wheel exports the symbols of the OpenSSL copy it bundles.
# The system libssl/libcrypto (used by libcurl and by Python's own modules)
# must come first in every binary's load order, or their internal calls bind
# to that copy.
find_package(OpenSSL REQUIRED)
add_library(dorvik_arrow INTERFACE)
target_include_directories(dorvik_arrow SYSTEM INTERFACE ${PYARROW_INCLUDE_DIR})
target_link_libraries(dorvik_arrow INTERFACE
  "-Wl,--no-as-needed" OpenSSL::SSL OpenSSL::Crypto
  ${ARROW_LIB} ${ARROW_COMPUTE_LIB} ${PARQUET_LIB})
add_library(dorvik::arrow ALIAS dorvik_arrow)

find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(absl REQUIRED)

if(DORVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(DORVIK_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# Everything is position independent (the libraries end up in the extension
# module); one flag set for all targets also lets them share one
# precompiled header.
add_compile_options(-fPIC -Wall -Wextra -Wno-unused-parameter -Winvalid-pch)
if(DORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
