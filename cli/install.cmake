# `cmake --install build --prefix P`: the command in P/bin, and the files it
# keeps with it (its modules, the panel's program chromasieve-tune, the
# plug-in) in P/lib/chromasieve, where the command looks for them from its
# own folder (images/program.h), so that P can be moved. The frei0r
# plug-ins (frei0r/) and the manual page (docs/man/) install themselves.
# Included by the top-level CMakeLists.txt after every folder, so that every
# target is known.

install(TARGETS chromasieve_cli RUNTIME DESTINATION ${CHROMASIEVE_INSTALL_BIN})
install(TARGETS chromasieve LIBRARY DESTINATION ${CHROMASIEVE_INSTALL_FILES})

# The targets defined in `dir` and the folders below it.
function(chromasieve_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    chromasieve_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# What the build keeps beside the command, in build/cli, is what the command
# finds there: the modules it loads (the image module, and any other made
# the same way) and chromasieve-tune. Each is installed into the files'
# folder, so that a new module needs no line here.
set(kept_with_command "")
chromasieve_targets_below(${PROJECT_SOURCE_DIR} all_targets)
foreach(target ${all_targets})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "MODULE_LIBRARY")
    get_target_property(folder ${target} LIBRARY_OUTPUT_DIRECTORY)
  elseif(type STREQUAL "EXECUTABLE")
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  else()
    continue()
  endif()
  if(folder STREQUAL "${CMAKE_BINARY_DIR}/cli")
    list(APPEND kept_with_command ${target})
  endif()
endforeach()
install(TARGETS ${kept_with_command}
  LIBRARY DESTINATION ${CHROMASIEVE_INSTALL_FILES}
  RUNTIME DESTINATION ${CHROMASIEVE_INSTALL_FILES})

# Everything `cmake --install` installs, built by `cmake --build build
# --target chromasieve_programs` (scripts/demo.sh) without the tests and
# benchmarks.
add_custom_target(chromasieve_programs)
add_dependencies(chromasieve_programs chromasieve_cli chromasieve ${kept_with_command})
foreach(target chromasieve_frei0r_filter chromasieve_frei0r_mixer chromasieve_man)
  if(TARGET ${target})
    add_dependencies(chromasieve_programs ${target})
  endif()
endforeach()
