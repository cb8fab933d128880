# Writes the source revision the build comes from into OUTPUT (run with cmake -P, SOURCE_DIR and
# OUTPUT set): the commit's 40 hexadecimal digits and "clean" or "dirty" for the tracked files, or
# "unavailable" for both outside a git checkout. The file changes only when the revision does, so
# only it recompiles.
set(commit "unavailable")
set(dirty "unavailable")
find_program(git_program git)
if(git_program)
  execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${head}" head_length)
    if(head_length EQUAL 40)
      set(commit "${head}")
      execute_process(COMMAND ${git_program} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                      OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0)
        if(changes STREQUAL "")
          set(dirty "clean")
        else()
          set(dirty "dirty")
        endif()
      endif()
    endif()
  endif()
endif()
file(WRITE ${OUTPUT}.tmp
"#include \"crash_metadata/source_revision.h\"\n\nnamespace crash_metadata {\n\n"
"std::string_view source_commit() { return \"${commit}\"; }\n"
"std::string_view source_dirty() { return \"${dirty}\"; }\n\n}  // namespace crash_metadata\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
