# Unity builds: each library and test executable of ours compiles its sources in batches, one
# translation unit per batch, so the headers of our own and the templates they instantiate (JSON
# values, fmt, GoogleTest) are compiled once per batch instead of once per file. A batch is a plain
# #include of its files, so two files of a target that define the same file-local name (a helper in
# an anonymous namespace, a test fixture) cannot share one: such a file is listed below and compiled
# on its own, at about three times the processor time of a file in a batch. A new clash shows as
# "redefinition of" (or an ambiguous call) in a unity batch: share the helper where the logic is
# the same, give it a more specific name where only the name is, and list a file here only when
# neither can be done.
option(VESPERLYN_UNITY "Compile each target's sources in batches (unity build)" ON)
set(VESPERLYN_UNITY_BATCH_SIZE 8 CACHE STRING "Files per unity batch")
if(VESPERLYN_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VESPERLYN_UNITY_BATCH_SIZE})
endif()

# Files that define a file-local name another file of their target defines too (paths from the top
# of the checkout).
set(VESPERLYN_UNITY_OPT_OUTS
  client/frontend/tests/display/views_probe.cc
)

# Source file properties belong to a directory: set the opt-outs in every directory of the project
# once all of them are read (called at the end of the top-level CMakeLists.txt).
function(vesperlyn_apply_unity_opt_outs)
  if(NOT VESPERLYN_UNITY)
    return()
  endif()
  set(dirs ${PROJECT_SOURCE_DIR})
  set(all "")
  while(dirs)
    list(POP_FRONT dirs d)
    list(APPEND all ${d})
    get_property(sub DIRECTORY ${d} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
  endwhile()
  # A static library stays one object per file: an executable takes from the archive only the
  # objects it needs, and a batch would bring the libraries of all its files with it (the core
  # tests would load TLS and the window libraries for one helper of the test support library).
  foreach(d ${all})
    get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t ${targets})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        set_target_properties(${t} PROPERTIES UNITY_BUILD OFF)
      endif()
    endforeach()
  endforeach()
  list(TRANSFORM VESPERLYN_UNITY_OPT_OUTS PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE files)
  set_source_files_properties(${files} DIRECTORY ${all} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
