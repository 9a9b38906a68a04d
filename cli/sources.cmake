# Source lists of the command that another build also compiles: the fuzzers
# (fuzz/CMakeLists.txt) build the command's parsers and its image module
# from these same lists, so a source one of them comes to need is added here
# once, for both builds. Paths are relative to this folder.

# The option, setting, preset and frame-name parsers, and what they call.
set(chromasieve_parser_sources params.cpp numbers.cpp frame_names.cpp presets.cpp
  source.cpp frame_log.cpp pipes.cpp refine_choice.cpp)

# The image module (image_module.h), loaded by the command at run time.
set(chromasieve_image_module_sources image_module.cpp colour_convert.cpp)

list(TRANSFORM chromasieve_parser_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
list(TRANSFORM chromasieve_image_module_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
