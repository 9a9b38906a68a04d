# The sources of the image library and of the image module, lists that
# another build also compiles: the fuzzers (fuzz/CMakeLists.txt) build the
# image module from its list, so a source it comes to need is added here
# once, for both builds. The sources include the headers at this folder's
# top by name, so whatever compiles them has this folder on its include
# path.

# chromasieve_image_io, linked into the programs: the file checks and the
# loading of the module, --colorspace, the program's own file and folder.
set(chromasieve_image_io_sources image_files.cpp colour_space.cpp program.cpp quick_png.cpp png_store.cpp)

# The image module (image_module.h), loaded by the command at run time.
set(chromasieve_image_module_sources image_module.cpp colour_convert.cpp)

list(TRANSFORM chromasieve_image_io_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
list(TRANSFORM chromasieve_image_module_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
