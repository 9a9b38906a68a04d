# The sources of chromasieve_temporal: the steadying of a shot across
# frames. Whatever compiles them has this folder on its include path.
set(chromasieve_temporal_sources steady.cpp)
list(TRANSFORM chromasieve_temporal_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
