# The sources of chromasieve_settings, a list that another build also
# compiles: the fuzzers (fuzz/CMakeLists.txt) build the parsers from it,
# so a source one of them comes to need is added here once, for both
# builds. The sources include the headers at this folder's top by name,
# so whatever compiles them has this folder on its include path.
set(chromasieve_settings_sources params.cpp numbers.cpp frame_names.cpp presets.cpp
  refine_choice.cpp output_alpha.cpp shown_value.cpp straight_colour.cpp frei0r_params.cpp)
list(TRANSFORM chromasieve_settings_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
