# The sources of chromasieve_shots. They include the headers at this
# folder's top by name, so whatever compiles them has this folder on its
# include path.
set(chromasieve_shots_sources auto_key.cpp sample.cpp suggest.cpp)
list(TRANSFORM chromasieve_shots_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
