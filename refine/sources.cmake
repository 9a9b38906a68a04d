# The sources of chromasieve_refine: the guided filter and the soft matte.
# Whatever compiles them has this folder on its include path.
set(chromasieve_refine_sources refine.cpp soft_matte.cpp)
list(TRANSFORM chromasieve_refine_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
